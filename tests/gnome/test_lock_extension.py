"""The tevorin-lock GNOME Shell extension in a real headless GNOME Shell.

Run: /usr/bin/python3 -m unittest discover -s tests/gnome -v"""
import os
import subprocess
import sys
import time
import unittest

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import headless_gnome as hg  # noqa: E402

LOCK_COLOR = "#3366CC"
NOT_ALLOWED = "org.tevorin.Lock1.Error.NotAllowed"
ED25519_L = 2 ** 252 + 27742317777372353535851937790883648493


def flip_bit(signature, index):
    out = bytearray(signature)
    out[index] ^= 0x01
    return bytes(out)


def non_canonical(signature):
    """The same signature with S + L in place of S: accepted by lax verifiers."""
    s = int.from_bytes(signature[32:], "little") + ED25519_L
    return signature[:32] + s.to_bytes(32, "little")


class ShellTestCase(unittest.TestCase):
    shell_options = {}

    @classmethod
    def setUpClass(cls):
        if not hg.gnome_shell_available():
            raise unittest.SkipTest("gnome-shell is not installed (apt-get install gnome-shell dconf-cli)")
        cls.g = hg.HeadlessGnome(**cls.shell_options)
        cls.addClassCleanup(cls.g.stop)
        cls.g.start()

    def setUp(self):
        self.g.force_unlock()
        self.channels = []

    def tearDown(self):
        self.g.force_unlock()
        for channel in self.channels:
            channel.close()

    def lock(self, conn, **options):
        state, channel = self.g.lock(conn, **options)
        self.channels.append(channel)
        return state, channel

    def assert_refused(self, call, *args):
        with self.assertRaises(dbus.exceptions.DBusException) as caught:
            call(*args)
        self.assertEqual(caught.exception.get_dbus_name(), NOT_ALLOWED)

    def centre_colours(self, png):
        return [self.g.pixel(png, x + w // 2, y + h // 2) for x, y, w, h in self.g.monitors()]


class LockExtensionTest(ShellTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.logger = cls.g.start_key_logger()

    def test_lock_covers_every_monitor_with_the_grab_held(self):
        self.assertEqual(len(self.g.monitors()), 2)
        self.assertNotIn(LOCK_COLOR, self.centre_colours(self.g.screenshot()))

        state, _ = self.lock(self.g.bus, color=LOCK_COLOR)
        self.assertEqual((state["locked"], state["inputHeld"], state["monitors"], state["isOwner"]),
                         (True, True, 2, True))
        hg.wait_for(lambda: self.centre_colours(self.g.screenshot()) == [LOCK_COLOR] * 2, 5,
                    "both monitors in the lock colour")

        self.g.unlock(self.g.bus, *self.signed_nonce())
        self.assertEqual((self.g.state()["locked"], self.g.state()["monitors"]), (False, 0))
        hg.wait_for(lambda: LOCK_COLOR not in self.centre_colours(self.g.screenshot()), 5, "the cover gone")

    def signed_nonce(self, context=hg.UNLOCK_CONTEXT):
        nonce = self.g.nonce()
        return nonce, self.g.sign(context, nonce)

    def test_no_key_reaches_a_client_while_locked(self):
        self.logger.keys()
        self.g.type_text("ab")
        self.assertEqual(self.logger.keys(), ["a", "b"])

        _, channel = self.lock(self.g.bus, color=LOCK_COLOR)
        self.g.type_text("xy")
        self.g.press("super")
        self.g.press("alt", "tab")
        self.g.press("super", "shift", "u")
        self.assertEqual(channel.receive(), {"type": "emergency"})
        self.g.type_text("pw")
        self.g.press("enter")
        self.g.press("esc")
        self.assertEqual(self.logger.keys(), [])
        self.assertEqual(self.g.state()["inputHeld"], True)

        self.g.unlock(self.g.bus, *self.signed_nonce())
        self.g.type_text("cd")
        self.assertEqual(self.logger.keys(), ["c", "d"])

    def test_broadcast_shows_the_owners_own_window_on_every_monitor(self):
        window_colour = "#00AA44"
        proc, line = self.g.spawn_broadcaster(window_colour, LOCK_COLOR)
        try:
            self.assertEqual(line, "locked True")
            hg.wait_for(lambda: self.centre_colours(self.g.screenshot()) == [window_colour] * 2, 5,
                        "the owner's window on both monitors")
            self.assertEqual(self.g.state()["inputHeld"], True)
        finally:
            hg._kill_group(proc)
        hg.wait_for(lambda: self.centre_colours(self.g.screenshot()) == [LOCK_COLOR] * 2, 5,
                    "the artwork once the owner's window is gone")
        self.assertEqual(self.g.state()["locked"], True)

    def test_the_shells_own_controls_cannot_unload_the_lock(self):
        self.lock(self.g.bus, color=LOCK_COLOR)
        extensions = dbus.Interface(self.g.bus.get_object("org.gnome.Shell", "/org/gnome/Shell"),
                                    "org.gnome.Shell.Extensions")
        extensions.DisableExtension(hg.LOCK_UUID)
        for key, value in (("enabled-extensions", "[]"), ("disabled-extensions", f"['{hg.LOCK_UUID}']"),
                           ("disable-user-extensions", "true"), ("disable-extension-version-validation", "true"),
                           ("development-tools", "true")):
            result = subprocess.run(["gsettings", "set", "org.gnome.shell", key, value], env=self.g.env,
                                    capture_output=True, text=True)
            self.assertNotEqual(result.returncode, 0, key)
        time.sleep(0.5)
        self.assertEqual(int(self.g.extension_info()["state"]), 1)
        state = self.g.state()
        self.assertEqual((state["locked"], state["inputHeld"]), (True, True))

    def test_emergency_password_goes_only_to_the_channel(self):
        self.g.set_guarded(False)
        owner = self.g.connect()
        _, channel = self.lock(owner, color=LOCK_COLOR)
        monitor, monitor_log = self.g.bus_monitor()

        self.g.press("super", "shift", "u")
        self.assertEqual(channel.receive(), {"type": "emergency"})
        self.g.type_text("s3cret")
        self.g.press("enter")
        self.assertEqual(channel.receive(), {"type": "password", "password": "s3cret"})

        channel.send({"type": "passwordResult", "ok": False, "message": "wrong"})
        self.g.type_text("again")
        self.g.press("enter")
        self.assertEqual(channel.receive(), {"type": "password", "password": "again"})
        self.assertEqual(self.g.state()["locked"], True)

        channel.send({"type": "passwordResult", "ok": True})
        time.sleep(0.3)
        self.g.type_text("zz")
        self.g.press("enter")
        self.assertIsNone(channel.receive(timeout=1.0), "the panel should have closed")

        hg._kill_group(monitor)
        with open(monitor_log, errors="replace") as f:
            traffic = f.read()
        self.assertIn("NotifyKeyboardKeycode", traffic)
        self.assertNotIn("s3cret", traffic)
        self.assertNotIn("again", traffic)

        self.g.unlock(owner)
        self.assertEqual(self.g.state()["locked"], False)
        self.assertEqual(self.logger.keys(), [])

    def test_unguarded_only_the_owner_unlocks(self):
        self.g.set_guarded(False)
        self.assertEqual(self.g.state()["guarded"], False)
        owner, other = self.g.connect(), self.g.connect()
        self.lock(owner, color=LOCK_COLOR)

        self.assert_refused(self.g.unlock, other)
        self.assert_refused(self.g.unlock, other, self.g.nonce(other), b"\0" * 64)
        gdbus = subprocess.run(["gdbus", "call", "--session", "--dest", hg.LOCK_NAME, "--object-path",
                                hg.LOCK_PATH, "--method", "org.tevorin.Lock1.Unlock", "", "[]"],
                               env=self.g.env, capture_output=True, text=True)
        self.assertIn(NOT_ALLOWED, gdbus.stderr)
        self.assertEqual(self.g.state()["locked"], True)

        self.g.unlock(owner)
        self.assertEqual(self.g.state()["locked"], False)

    def test_guarded_unlock_needs_a_fresh_guard_signature(self):
        owner, other = self.g.connect(), self.g.connect()
        self.assertEqual(self.g.state()["guarded"], True)
        self.lock(owner, color=LOCK_COLOR)
        unissued = "0123456789abcdef0123456789abcdef"

        cases = [
            ("owner without a signature", owner, lambda n: (n, b"")),
            ("a flipped bit in R", other, lambda n: (n, flip_bit(self.g.sign(hg.UNLOCK_CONTEXT, n), 3))),
            ("a flipped bit in S", other, lambda n: (n, flip_bit(self.g.sign(hg.UNLOCK_CONTEXT, n), 40))),
            ("S + L", other, lambda n: (n, non_canonical(self.g.sign(hg.UNLOCK_CONTEXT, n)))),
            ("another key", other, lambda n: (n, self.g.sign(hg.UNLOCK_CONTEXT, n, self.g.other_private_key))),
            ("a take-over signature", other, lambda n: (n, self.g.sign(hg.TAKEOVER_CONTEXT, n))),
            ("a truncated signature", other, lambda n: (n, self.g.sign(hg.UNLOCK_CONTEXT, n)[:63])),
            ("an unissued nonce", other, lambda n: (unissued, self.g.sign(hg.UNLOCK_CONTEXT, unissued))),
        ]
        for name, conn, proof in cases:
            with self.subTest(name):
                self.assert_refused(self.g.unlock, conn, *proof(self.g.nonce(other)))
                self.assertEqual(self.g.state()["locked"], True)

        nonce = self.g.nonce(other)
        signature = self.g.sign(hg.UNLOCK_CONTEXT, nonce)
        self.g.unlock(other, nonce, signature)
        self.assertEqual(self.g.state()["locked"], False)

        self.lock(owner, color=LOCK_COLOR)
        self.assert_refused(self.g.unlock, other, nonce, signature)
        self.assertEqual(self.g.state()["locked"], True)

    def test_a_failed_attempt_spends_the_nonce(self):
        self.lock(self.g.bus, color=LOCK_COLOR)
        nonce = self.g.nonce()
        self.assert_refused(self.g.unlock, self.g.bus, nonce, b"\0" * 64)
        self.assert_refused(self.g.unlock, self.g.bus, nonce, self.g.sign(hg.UNLOCK_CONTEXT, nonce))
        self.assertEqual(self.g.state()["locked"], True)

    def test_guard_key_trusted_only_when_root_controls_it(self):
        cases = [
            ({}, True),
            ({"key_mode": 0o664}, False),
            ({"key_mode": 0o646}, False),
            ({"key_uid": 65534}, False),
            ({"config_mode": 0o666}, False),
        ]
        for knobs, guarded in cases:
            with self.subTest(knobs):
                self.g.set_guarded(True, **knobs)
                self.assertEqual(self.g.state()["guarded"], guarded)
        self.g.set_guarded(True)

    def test_owner_death_keeps_the_lock_and_takeover_moves_the_channel(self):
        holder, holder_name, holder_owns = self.g.spawn_lock_holder()
        self.assertTrue(holder_owns)
        hg._kill_group(holder)
        hg.wait_for(lambda: not self.g.bus.name_has_owner(holder_name), 5, "the holder's name to vanish")
        time.sleep(0.5)
        state = self.g.state()
        self.assertEqual((state["locked"], state["inputHeld"]), (True, True))

        classmate = self.g.connect()
        state, classmate_channel = self.lock(classmate, color="#00FF00")
        self.assertEqual((state["locked"], state["isOwner"]), (True, False))
        self.assertTrue(classmate_channel.is_closed_by_peer())

        restarted = self.g.connect()
        self.assert_refused(self.g.take_over, restarted, self.g.nonce(), b"\0" * 64)
        self.g.set_guarded(False)
        nonce = self.g.nonce()
        self.assert_refused(self.g.take_over, restarted, nonce, self.g.sign(hg.TAKEOVER_CONTEXT, nonce))
        self.g.set_guarded(True)
        nonce = self.g.nonce()
        self.assert_refused(self.g.take_over, restarted, nonce, self.g.sign(hg.UNLOCK_CONTEXT, nonce))

        nonce = self.g.nonce()
        state, channel = self.g.take_over(restarted, nonce, self.g.sign(hg.TAKEOVER_CONTEXT, nonce))
        self.channels.append(channel)
        self.assertEqual((state["locked"], state["isOwner"]), (True, True))

        _, stealer_channel = self.lock(classmate, color="#00FF00")
        self.assertTrue(stealer_channel.is_closed_by_peer())
        self.g.press("super", "shift", "u")
        self.assertEqual(channel.receive(), {"type": "emergency"})
        self.g.press("esc")
        self.g.set_guarded(False)
        self.assert_refused(self.g.unlock, classmate)
        self.g.unlock(restarted)
        self.assertEqual(self.g.state()["locked"], False)


    def test_the_packaged_copy_passes_the_shadowing_check(self):
        intact = self.g.extension_info()
        self.assertIsNone(hg.shadowing_problem(intact, self.g.lock_dir))
        for key, value in (("type", 2), ("path", self.g.user_extensions_dir + "/" + hg.LOCK_UUID), ("state", 2)):
            with self.subTest(key):
                self.assertIsNotNone(hg.shadowing_problem(dict(intact, **{key: value}), self.g.lock_dir))


class ShadowedExtensionTest(ShellTestCase):
    shell_options = {"user_extensions": (hg.LOCK_DIR,)}

    def test_a_user_copy_of_the_extension_is_detected(self):
        info = self.g.extension_info()
        self.assertEqual(int(info["type"]), 2)
        self.assertTrue(str(info["path"]).startswith(self.g.user_extensions_dir))
        problem = hg.shadowing_problem(info, self.g.lock_dir)
        self.assertIsNotNone(problem)
        self.assertIn("type 2", problem)



if __name__ == "__main__":
    unittest.main()
