"""The desktop student on GNOME Wayland: the teacher's lock is held by the shell extension, over
both monitors, and ends with the teacher's unlock.

Run by CTest, which names the programs in TEVORIN_STUDENT_BINARY and TEVORIN_TEACHER_BINARY."""
import os
import queue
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
        return subprocess.run([TEACHER, "--timeout", "6", "send", f"127.0.0.1:{self.port}", command],
                              capture_output=True, text=True, timeout=60).stdout

    def test_the_teachers_lock_covers_both_monitors_holds_every_key_and_outlives_a_kill(self):
        student = Student(self.g, self.port)
        self.assertTrue(student.wait_line("正在監聽", 60), "\n".join(student.seen))
        logger = self.g.start_key_logger()
        self.g.type_text("ab")
        self.assertEqual(logger.keys(), ["a", "b"], "the client gets keys before the lock")

        answer = self.teacher("lock")
        self.assertIn('"locked":true', answer)
        self.assertIn('"inputBlocked":true', answer)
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

        self.g.type_text("cd")
        self.g.press("super")
        self.g.press("alt", "tab")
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


if __name__ == "__main__":
    unittest.main()
