"""The desktop student on GNOME Wayland: the teacher's lock is held by the shell extension, over
both monitors, and ends with the teacher's unlock.

Run by CTest, which names the programs in TEVORIN_STUDENT_BINARY, TEVORIN_TEACHER_BINARY and
TEVORIN_GUARD_BINARY."""
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import headless_gnome as hg  # noqa: E402

STUDENT = os.environ.get("TEVORIN_STUDENT_BINARY")
TEACHER = os.environ.get("TEVORIN_TEACHER_BINARY")
GUARD = os.environ.get("TEVORIN_GUARD_BINARY")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Student:
    """The desktop student in the headless session, its log lines read as they come."""

    def __init__(self, gnome, port):
        env = dict(gnome.env, WAYLAND_DISPLAY=gnome.wayland_display, QT_QPA_PLATFORM="wayland",
                   TEVORIN_FORBID_POWER="1", ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
        self.proc = gnome._spawn([STUDENT, "--student-name", "Wayland", "--port", str(port)], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode(errors="replace").rstrip("\n"))

    def wait_line(self, wanted, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if wanted in line:
                return True
        return False


def rgb(colour):
    return [int(colour[i:i + 2], 16) for i in (1, 3, 5)]


def near(colour, target, tolerance=16):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb(colour), rgb(target)))


@unittest.skipUnless(hg.gnome_shell_available(), "gnome-shell is not installed")
@unittest.skipUnless(STUDENT and TEACHER, "TEVORIN_STUDENT_BINARY and TEVORIN_TEACHER_BINARY name the programs")
class StudentOnGnomeWayland(unittest.TestCase):
    def setUp(self):
        self.g = hg.HeadlessGnome().start()
        self.addCleanup(self.g.stop)
        # No guard here: only the connection that locked may unlock.
        self.g.set_guarded(False)
        self.port = free_port()

    def pixels(self, where):
        shot = self.g.screenshot()
        return [self.g.pixel(shot, *where(*monitor)) for monitor in self.g.monitors()]

    def teacher(self, command):
        return subprocess.run([TEACHER, "--timeout", "20", "send", f"127.0.0.1:{self.port}", command],
                              capture_output=True, text=True, timeout=60).stdout

    def test_the_teachers_lock_covers_both_monitors_holds_every_key_and_outlives_a_kill(self):
        student = Student(self.g, self.port)
        self.assertTrue(student.wait_line("正在監聽", 60), "\n".join(student.seen))
        logger = self.g.start_key_logger()
        self.g.type_text("ab")
        self.assertEqual(logger.keys(), ["a", "b"], "the client gets keys before the lock")

        answer = self.teacher("lock")
        # In force, as the teacher hears it: both displays under the compositor's cover, input held
        # by it, the virtual terminal switches off in the machine's settings.
        self.assertIn('"locked":true,"screensCovered":2,"screens":2,"inputBlocked":true,"escapeKeysOff":true,'
                      '"reason":""', answer)
        state = self.g.state()
        self.assertTrue(state["locked"] and state["inputHeld"])
        self.assertEqual(int(state["monitors"]), 2)
        # The lock view's dark background on both monitors, drawn from the student's own windows.
        corners = self.pixels(lambda x, y, w, h: (x + 8, y + 8))
        self.assertTrue(all(max(rgb(c)) < 0x30 for c in corners), f"not the lock view: {corners}")

        # The teacher's broadcast shows inside the lock, on both monitors.
        stream = subprocess.Popen([TEACHER, "--color", "3366CC", "--size", "320x180", "--duration", "300", "stream",
                                   f"127.0.0.1:{self.port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stream.kill)
        broadcast = lambda: all(near(c, "#3366CC") for c in self.pixels(lambda x, y, w, h: (x + w // 2, y + h // 2)))
        hg.wait_for(broadcast, 30, "the broadcast's colour on both monitors", interval=0.5)
        stream.kill()

        # The lock's windows have the focus: Alt+Tab would hand it back to the key logger, which the
        # keys after it would then reach.
        self.g.type_text("cd")
        self.g.press("alt", "tab")
        self.g.type_text("xy")
        self.g.press("super")
        self.g.press("super", "shift", "u")
        self.assertEqual(logger.keys(), [], "a key reached another client while locked")

        answer = self.teacher("unlock")
        self.assertIn('"locked":false', answer)
        hg.wait_for(lambda: not self.g.state()["locked"], 10, "the extension's unlock")
        # The lock's windows gave the focus to the student's main window; a new client takes it.
        logger.stop()
        logger = self.g.start_key_logger()
        self.g.type_text("ef")
        self.assertEqual(logger.keys(), ["e", "f"], "keys do not reach a client after the unlock")

        # Locked again, then the student killed: the compositor holds the lock on its own.
        self.assertIn('"locked":true', self.teacher("lock"))
        os.kill(student.proc.pid, signal.SIGKILL)
        student.proc.wait(10)
        time.sleep(0.5)
        self.assertTrue(self.g.state()["locked"], "the lock ended with the student")
        self.g.type_text("gh")
        self.assertEqual(logger.keys(), [], "a key reached another client after the kill")



@unittest.skipUnless(hg.gnome_shell_available(), "gnome-shell is not installed")
@unittest.skipUnless(STUDENT and TEACHER, "TEVORIN_STUDENT_BINARY and TEVORIN_TEACHER_BINARY name the programs")
class StudentWithAShadowedExtension(unittest.TestCase):
    """A student's own extension of the same name in their home loads instead of the system's."""

    def setUp(self):
        shadow = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "gnome-shell", hg.LOCK_UUID)
        self.g = hg.HeadlessGnome(user_extensions=(shadow,)).start()
        self.addCleanup(self.g.stop)
        self.port = free_port()

    teacher = StudentOnGnomeWayland.teacher

    def test_the_lock_is_refused_and_the_teacher_and_the_log_say_why(self):
        student = Student(self.g, self.port)
        self.assertTrue(student.wait_line("正在監聽", 60), "\n".join(student.seen))
        answer = self.teacher("lock")
        self.assertIn('"locked":false', answer)
        self.assertIn('"reason":"wayland-extension-shadowed"', answer)
        self.assertTrue(student.wait_line("鎖定失敗：GNOME 鎖定擴充功能被使用者目錄中的同名擴充功能取代", 10),
                        "\n".join(student.seen))


class TestUser:
    """An unprivileged account of the test's own, removed with everything it runs."""

    def __init__(self, home):
        self.name = f"tvgn{os.getpid()}"
        subprocess.run(["/usr/sbin/useradd", "--no-create-home", "--home-dir", home, "--shell", "/usr/sbin/nologin",
                        self.name], check=True, capture_output=True)

    def remove(self):
        subprocess.run(["/usr/bin/pkill", "-KILL", "-u", self.name], capture_output=True)
        subprocess.run(["/usr/sbin/userdel", "--force", self.name], capture_output=True)


@unittest.skipUnless(hg.gnome_shell_available(), "gnome-shell is not installed")
@unittest.skipUnless(STUDENT and TEACHER and GUARD, "TEVORIN_*_BINARY name the programs")
@unittest.skipUnless(os.geteuid() == 0, "the guard runs as root and the session as a user of the test's own")
class StudentUnderTheGuardOnGnome(unittest.TestCase):
    def setUp(self):
        self.user = TestUser("/nonexistent")
        self.addCleanup(self.user.remove)
        self.g = hg.HeadlessGnome(user=self.user.name).start()
        self.addCleanup(self.g.stop)
        self.port = free_port()

    teacher = StudentOnGnomeWayland.teacher

    # The root guard starts the student as the session's user and holds the key the extension
    # trusts: a killed student's lock stays, the next student takes it over with the guard's word,
    # and only the guard's word ends it.
    def test_a_new_student_takes_the_lock_over_and_only_the_guards_word_ends_it(self):
        g = self.g
        # The user runs a copy, root's and executable only, as the package installs it: the
        # checkout may be in a folder only root can enter (/root).
        programs = os.path.join(g.root, "programs")
        os.makedirs(programs, mode=0o755)
        student = os.path.join(programs, "tevorin-student")
        shutil.copyfile(STUDENT, student)
        os.chmod(student, 0o711)
        session = {"WAYLAND_DISPLAY": g.wayland_display, "XDG_RUNTIME_DIR": g.runtime,
                   "DBUS_SESSION_BUS_ADDRESS": g.session_address, "QT_QPA_PLATFORM": "wayland",
                   "XDG_CONFIG_HOME": g.env["XDG_CONFIG_HOME"], "XDG_DATA_HOME": g.env["XDG_DATA_HOME"],
                   "DCONF_PROFILE": g.env["DCONF_PROFILE"],
                   "TEVORIN_FORBID_POWER": "1", "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1"}
        argv = [GUARD, "--user", self.user.name, "--display", ":1999", "--student", student, "--port", str(self.port),
                "--config", os.path.join(g.root, "no-such.conf"), "--state-dir", os.path.join(g.root, "guard-state"),
                "--runtime-dir", os.path.join(g.root, "guard-run"), "--lock-key", g.public_key]
        for name, value in session.items():
            argv += ["--setenv", f"{name}={value}"]
        guard = subprocess.Popen(argv + ["--", "--student-name", "Guarded"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: (guard.terminate(), guard.wait(20)))
        log = Student.__new__(Student)
        log.proc, log.lines, log.seen = guard, queue.Queue(), []
        threading.Thread(target=log._pump, daemon=True).start()
        self.assertTrue(log.wait_line("正在監聽", 60), "\n".join(log.seen))

        answer = self.teacher("lock")
        self.assertIn('"locked":true', answer)
        self.assertIn('"guarded":true', answer)
        self.assertTrue(g.state()["guarded"])
        pid = int(next(line for line in reversed(log.seen) if "tevorin-student started" in line)
                  .split("pid ")[1].split(",")[0])
        os.kill(pid, signal.SIGKILL)
        time.sleep(0.3)
        self.assertTrue(g.state()["locked"], "the lock ended with the student")
        self.assertTrue(log.wait_line("restarts 1", 20), "\n".join(log.seen))
        # The new student restores the lock and takes the compositor's over: input held by it again.
        hg.wait_for(lambda: '"inputBlocked":true' in self.teacher("lock"), 30, "the new student's hold")

        # Any other process of the user: refused, with no proof or with the extension's own nonce.
        other = g.connect()
        for nonce, signature in (("", b""), (g.nonce(other), b"\0" * 64)):
            with self.assertRaises(hg.dbus.exceptions.DBusException) as refused:
                g.unlock(other, nonce, signature)
            self.assertEqual(refused.exception.get_dbus_name(), "org.tevorin.Lock1.Error.NotAllowed")
        self.assertTrue(g.state()["locked"])

        self.assertIn('"locked":false', self.teacher("unlock"))
        hg.wait_for(lambda: not g.state()["locked"], 15, "the guard's unlock of the compositor's lock")


if __name__ == "__main__":
    unittest.main()
