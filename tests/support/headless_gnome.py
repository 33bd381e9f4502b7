"""A headless GNOME Shell (Wayland, two virtual monitors) on private buses, with the lock
extension installed system-wide the way the package installs it: extension files in a data dir,
its dconf keys and locks compiled into a system database, the guard key root-owned.

Run with Debian's /usr/bin/python3 (it has gi and dbus)."""
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import dbus
import dbus.types

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LOCK_UUID = "tevorin-lock@tevorin.org"
LOCK_DIR = os.path.join(REPO, "packaging", "gnome-shell", LOCK_UUID)
DCONF_DIR = os.path.join(REPO, "packaging", "gnome-shell", "dconf")
CLOSE_OVERVIEW_UUID = "gnome_close_overview@tevorin.test"
CLOSE_OVERVIEW_DIR = os.path.join(os.path.dirname(__file__), CLOSE_OVERVIEW_UUID)
MONITORS = ("1280x720", "1024x768")

LOCK_NAME, LOCK_PATH, LOCK_IFACE = "org.tevorin.Lock", "/org/tevorin/Lock", "org.tevorin.Lock1"
# The extension can come up before the rest of the shell's services.
READY_NAMES = (LOCK_NAME, "org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.DisplayConfig",
               "org.gnome.Shell.Screenshot", "org.gnome.Shell")
UNLOCK_CONTEXT = b"tevorin-lock-unlock\n"
TAKEOVER_CONTEXT = b"tevorin-lock-takeover\n"

# evdev key codes (linux/input-event-codes.h)
KEY = {"esc": 1, "tab": 15, "enter": 28, "shift": 42, "alt": 56, "super": 125,
       **{c: code for c, code in zip("qwertyuiop", range(16, 26))},
       **{c: code for c, code in zip("asdfghjkl", range(30, 39))},
       **{c: code for c, code in zip("zxcvbnm", range(44, 51))},
       **{str(d): 2 + (d - 1) % 10 for d in range(1, 11)}}
KEY["0"] = 11

KEY_LOGGER = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk

def key(widget, event):
    print("key", Gdk.keyval_name(event.keyval), flush=True)
    return True

def focus(widget, event):
    print("focus", flush=True)
    return False

window = Gtk.Window(title="tevorin key logger")
window.connect("key-press-event", key)
window.connect("focus-in-event", focus)
window.connect("destroy", Gtk.main_quit)
window.set_default_size(400, 300)
window.show_all()
print("mapped", flush=True)
Gtk.main()
"""

LOCK_HOLDER = r"""
import socket, sys, dbus, dbus.types
bus = dbus.bus.BusConnection(sys.argv[1])
mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
lock = dbus.Interface(bus.get_object("org.tevorin.Lock", "/org/tevorin/Lock"), "org.tevorin.Lock1")
state = lock.Lock({"color": sys.argv[2]}, dbus.types.UnixFd(theirs.fileno()))
theirs.close()
print(bus.get_unique_name(), bool(state["isOwner"]), flush=True)
sys.stdin.read()
"""

BROADCASTER = r"""
import socket, sys, dbus, dbus.types, gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk, Gdk

colour, address, artwork = sys.argv[1:4]
css = Gtk.CssProvider()
css.load_from_data(f"window {{ background-color: {colour}; }}".encode())
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
window = Gtk.Window(title="tevorin broadcast")
window.fullscreen()
window.show_all()
mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
bus = dbus.bus.BusConnection(address)

def lock():
    iface = dbus.Interface(bus.get_object("org.tevorin.Lock", "/org/tevorin/Lock"), "org.tevorin.Lock1")
    state = iface.Lock({"color": artwork, "broadcast": True}, dbus.types.UnixFd(theirs.fileno()))
    print("locked", bool(state["locked"]), flush=True)
    return False

window.connect("window-state-event", lambda w, e: (e.new_window_state & Gdk.WindowState.FULLSCREEN)
               and GLib.timeout_add(300, lock) and False)
Gtk.main()
"""


# A session bus as the session's user has it, which root (the test) may also use.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default"><allow user="root"/></policy>
</busconfig>
"""


def gnome_shell_available():
    return shutil.which("gnome-shell") is not None and shutil.which("dconf") is not None


def wait_for(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


def shadowing_problem(info, system_path):
    """What the student checks in org.gnome.Shell.Extensions.GetExtensionInfo(uuid): a system
    extension (type 1) at the packaged path, enabled (state 1). Returns None when all hold."""
    if not info:
        return "not installed"
    if int(info.get("type", 0)) != 1:
        return f"type {int(info.get('type', 0))}, not a system extension"
    if str(info.get("path", "")) != system_path:
        return f"loaded from {info.get('path')}"
    if int(info.get("state", 0)) != 1:
        return f"state {int(info.get('state', 0))}, not enabled"
    return None


class Channel:
    """Our end of the private channel: JSON lines both ways."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def receive(self, timeout=5.0):
        """The next message, or None when nothing arrives within timeout or the peer closed."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def is_closed_by_peer(self, timeout=2.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1, socket.MSG_PEEK) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class KeyLogger:
    """A Gtk 3 Wayland client that prints every key it receives."""

    def __init__(self, env):
        self.proc = subprocess.Popen([sys.executable, "-c", KEY_LOGGER], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        try:
            for line in self.proc.stdout:
                self.lines.put(line.strip())
        except (ValueError, OSError):
            pass

    def wait_line(self, wanted, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.lines.get(timeout=max(0.0, deadline - time.monotonic())) == wanted:
                    return True
            except queue.Empty:
                break
        return False

    def keys(self, settle=0.5):
        """Keys logged since the last call, after waiting settle seconds for stragglers."""
        time.sleep(settle)
        found = []
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return found
            if line.startswith("key "):
                found.append(line[4:])

    def stop(self):
        _kill_group(self.proc)


def _kill_group(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe:
            pipe.close()


class HeadlessGnome:
    def __init__(self, extra_extensions=(CLOSE_OVERVIEW_DIR,), user_extensions=(), user=None):
        """user_extensions: directories the student drops into their own extensions folder.
        user: an account the session (buses, shell, clients) runs as; root's by default. The test,
        as root, still reaches its buses and its Wayland socket."""
        self.extra_extensions = extra_extensions
        self.user_extensions = user_extensions
        self.user = user
        self.procs = []
        self.root = None

    # lifecycle

    def start(self, timeout=60.0):
        started = time.monotonic()
        try:
            self._prepare()
            self._start_buses()
            self._start_shell(timeout)
        except BaseException:
            self.stop()
            raise
        self.startup_seconds = time.monotonic() - started
        return self

    def _prepare(self):
        self.root = tempfile.mkdtemp(prefix="tevorin-gnome-")
        r = self.root
        self.home = os.path.join(r, "home")
        self.runtime = os.path.join(r, "run")
        self.data = os.path.join(r, "data")
        for d in (self.home, self.runtime, self.data):
            os.makedirs(d, mode=0o700)
        extensions = os.path.join(self.data, "gnome-shell", "extensions")
        os.makedirs(extensions)
        self.lock_dir = os.path.join(extensions, LOCK_UUID)
        shutil.copytree(LOCK_DIR, self.lock_dir)
        for extra in self.extra_extensions:
            shutil.copytree(extra, os.path.join(extensions, os.path.basename(extra)))
        self.user_extensions_dir = os.path.join(self.home, ".local", "share", "gnome-shell", "extensions")
        for shadow in self.user_extensions:
            shutil.copytree(shadow, os.path.join(self.user_extensions_dir, os.path.basename(shadow)))

        keys = os.path.join(r, "keys")
        os.makedirs(keys, mode=0o755)
        self.private_key = os.path.join(keys, "guard.pem")
        self.public_key = os.path.join(keys, "guard.pub")
        self.other_private_key = os.path.join(keys, "other.pem")
        for key in (self.private_key, self.other_private_key):
            subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                           capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", self.private_key, "-pubout", "-out", self.public_key],
                       check=True, capture_output=True)
        self.config = os.path.join(self.lock_dir, "config.json")
        with open(self.config, "w") as f:
            json.dump({"guardPublicKey": self.public_key}, f)
        self.set_guarded(True)

        # The packaged keyfile and locks, compiled as `dconf update` would; the test-only
        # extension joins the enabled list.
        local = os.path.join(r, "dconf", "local.d")
        shutil.copytree(os.path.join(DCONF_DIR, "local.d"), local)
        keyfile = os.path.join(local, "00-tevorin-lock")
        with open(keyfile) as f:
            text = f.read()
        extra = "".join(f", '{os.path.basename(e)}'" for e in self.extra_extensions)
        text = text.replace(f"enabled-extensions=['{LOCK_UUID}']", f"enabled-extensions=['{LOCK_UUID}'{extra}]")
        with open(keyfile, "w") as f:
            f.write(text)
        self.dconf_db = os.path.join(r, "dconf", "local")
        subprocess.run(["dconf", "compile", self.dconf_db, local], check=True)
        self.dconf_profile = os.path.join(r, "dconf", "profile")
        with open(os.path.join(DCONF_DIR, "profile", "user")) as f:
            profile = f.read()
        with open(self.dconf_profile, "w") as f:
            f.write(profile.replace("system-db:local", f"file-db:{self.dconf_db}"))

        # The session's user makes its sockets and screenshots in folders of its own.
        self.shots = os.path.join(r, "shots")
        os.makedirs(self.shots, mode=0o700)
        sockets = r
        if self.user:
            os.chmod(r, 0o711)
            os.chmod(self.data, 0o755)
            sockets = os.path.join(r, "sockets")
            os.makedirs(sockets, mode=0o700)
            for d in (self.home, self.runtime, self.shots, sockets):
                shutil.chown(d, self.user, self.user)
            for base, dirs, files in os.walk(self.home):
                for name in dirs + files:
                    shutil.chown(os.path.join(base, name), self.user, self.user)
        self.bus_config = os.path.join(r, "bus.conf")
        with open(self.bus_config, "w") as f:
            f.write(BUS_CONFIG)
        self.session_address = f"unix:path={sockets}/session_bus"
        self.system_address = f"unix:path={sockets}/system_bus"
        self.env = {
            "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_DIRS": f"{self.data}:/usr/local/share:/usr/share",
            "XDG_SESSION_TYPE": "wayland",
            "DCONF_PROFILE": self.dconf_profile,
            "DBUS_SESSION_BUS_ADDRESS": self.session_address,
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_address,
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        }

    def _spawn(self, argv, env=None, **kwargs):
        if self.user:
            env = env or self.env
            argv = ["runuser", "-u", self.user, "--", "/usr/bin/env", f"HOME={env['HOME']}"] + list(argv)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, env=env or self.env, start_new_session=True, **kwargs)
        self.procs.append(proc)
        return proc

    def _start_buses(self):
        config = self.bus_config
        for address in (self.system_address, self.session_address):
            self._spawn(["dbus-daemon", "--nofork", f"--config-file={config}", f"--address={address}"])
        for address in (self.system_address, self.session_address):
            path = address.split("=", 1)[1]
            wait_for(lambda: os.path.exists(path), 10, f"bus socket {path}")
        self.system_bus = dbus.bus.BusConnection(self.system_address)
        self.bus = dbus.bus.BusConnection(self.session_address)
        self.log_path = os.path.join(self.root, "shell.log")
        self.log = open(self.log_path, "wb")
        self._spawn([sys.executable, "-m", "dbusmock", "--template", "logind"], stdout=self.log, stderr=self.log)
        wait_for(lambda: self.system_bus.name_has_owner("org.freedesktop.login1"), 15, "mock logind")

    def _start_shell(self, timeout):
        argv = ["gnome-shell", "--headless", "--wayland", "--no-x11"]
        for size in MONITORS:
            argv += ["--virtual-monitor", size]
        self.shell = self._spawn(argv, stdout=self.log, stderr=self.log)

        def ready():
            if self.shell.poll() is not None:
                raise RuntimeError(f"gnome-shell exited with {self.shell.returncode}; see {self.log_path}")
            return all(self.bus.name_has_owner(n) for n in READY_NAMES)
        wait_for(ready, timeout, f"{', '.join(READY_NAMES)} (log: {self.log_path})")
        self.wayland_display = wait_for(
            lambda: next((n for n in sorted(os.listdir(self.runtime)) if re.fullmatch(r"wayland-\d+", n)), None),
            10, "the Wayland socket")

    def stop(self):
        for proc in reversed(self.procs):
            _kill_group(proc)
        self.procs = []
        for conn in ("bus", "system_bus"):
            if getattr(self, conn, None) is not None:
                getattr(self, conn).close()
                setattr(self, conn, None)
        if getattr(self, "log", None):
            self.log.close()
        if self.root and not os.environ.get("TEVORIN_KEEP_GNOME"):
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def shell_log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    # guard key trust

    def set_guarded(self, guarded, key_mode=0o644, key_uid=0, config_mode=0o644):
        """guarded=False moves the key out of reach; the other knobs make it present but untrusted."""
        os.chmod(self.config, config_mode)
        if guarded:
            if os.path.exists(self.public_key + ".off"):
                os.rename(self.public_key + ".off", self.public_key)
            os.chown(self.public_key, key_uid, 0)
            os.chmod(self.public_key, key_mode)
        elif os.path.exists(self.public_key):
            os.rename(self.public_key, self.public_key + ".off")

    def sign(self, context, nonce, key=None):
        data = os.path.join(self.root, "to-sign")
        with open(data, "wb") as f:
            f.write(context + nonce.encode())
        out = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key or self.private_key, "-rawin",
                              "-in", data], check=True, capture_output=True).stdout
        os.unlink(data)
        return out

    # the extension's interface

    def connect(self):
        """A new, separate connection to the session bus (its own unique name)."""
        return dbus.bus.BusConnection(self.session_address)

    def lock_iface(self, conn=None):
        return dbus.Interface((conn or self.bus).get_object(LOCK_NAME, LOCK_PATH), LOCK_IFACE)

    def state(self, conn=None):
        return {str(k): v for k, v in self.lock_iface(conn).GetState().items()}

    def lock(self, conn, **options):
        """Lock from conn with a fresh channel; returns (state, our end of the channel)."""
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            state = self.lock_iface(conn).Lock(options, dbus.types.UnixFd(theirs.fileno()))
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        return {str(k): v for k, v in state.items()}, Channel(ours)

    def take_over(self, conn, nonce, signature):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            state = self.lock_iface(conn).TakeOver(nonce, dbus.types.ByteArray(signature),
                                                   dbus.types.UnixFd(theirs.fileno()))
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        return {str(k): v for k, v in state.items()}, Channel(ours)

    def unlock(self, conn, nonce="", signature=b""):
        self.lock_iface(conn).Unlock(nonce, dbus.types.ByteArray(signature))

    def nonce(self, conn=None):
        return str(self.lock_iface(conn).RequestNonce())

    def force_unlock(self):
        """Unlock with a guard signature, whatever mode the tests left; no-op when unlocked."""
        self.set_guarded(True)
        if self.state()["locked"]:
            nonce = self.nonce()
            self.unlock(self.bus, nonce, self.sign(UNLOCK_CONTEXT, nonce))

    def spawn_lock_holder(self, color="#aa2200"):
        """A separate process that locks and then waits; returns (process, its unique name)."""
        proc = self._spawn([sys.executable, "-c", LOCK_HOLDER, self.session_address, color],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        name, owner = proc.stdout.readline().split()
        return proc, name, owner == "True"

    def spawn_broadcaster(self, colour, artwork):
        """A full-screen window of one colour whose process locks with broadcast on."""
        env = dict(self.env, GDK_BACKEND="wayland", WAYLAND_DISPLAY=self.wayland_display)
        self.remote_keyboard()
        proc = self._spawn([sys.executable, "-c", BROADCASTER, colour, self.session_address, artwork], env=env,
                           stdout=subprocess.PIPE, text=True)
        return proc, proc.stdout.readline().strip()

    def extension_info(self, uuid=LOCK_UUID):
        shell = dbus.Interface(self.bus.get_object("org.gnome.Shell", "/org/gnome/Shell"),
                               "org.gnome.Shell.Extensions")
        return {str(k): v for k, v in shell.GetExtensionInfo(uuid).items()}

    # input

    def remote_keyboard(self):
        if getattr(self, "_rd_session", None) is None:
            rd = dbus.Interface(self.bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"),
                                "org.gnome.Mutter.RemoteDesktop")
            path = rd.CreateSession()
            self._rd_session = dbus.Interface(self.bus.get_object("org.gnome.Mutter.RemoteDesktop", path),
                                              "org.gnome.Mutter.RemoteDesktop.Session")
            self._rd_session.Start()
            # The first event after Start is dropped.
            self.press("shift")
        return self._rd_session

    def press(self, *names):
        """Press names in order, release in reverse: press("super", "shift", "u")."""
        session = self.remote_keyboard()
        for name in names:
            session.NotifyKeyboardKeycode(dbus.UInt32(KEY[name]), True)
        for name in reversed(names):
            session.NotifyKeyboardKeycode(dbus.UInt32(KEY[name]), False)
        time.sleep(0.03)

    def type_text(self, text):
        for ch in text:
            self.press(ch)

    def start_key_logger(self):
        # Clients get keyboard focus only once a keyboard exists.
        self.remote_keyboard()
        env = dict(self.env, GDK_BACKEND="wayland", WAYLAND_DISPLAY=self.wayland_display)
        logger = KeyLogger(env)
        self.procs.append(logger.proc)
        if not logger.wait_line("focus", 15):
            logger.stop()
            raise RuntimeError("the key logger never got focus")
        return logger

    # output

    def monitors(self):
        """Logical monitors as (x, y, width, height) from Mutter's DisplayConfig."""
        config = dbus.Interface(self.bus.get_object("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig"),
                                "org.gnome.Mutter.DisplayConfig")
        _, physical, logical, _ = config.GetCurrentState()
        modes = {}
        for (connector, *_), monitor_modes, _props in physical:
            for mode in monitor_modes:
                if mode[6].get("is-current"):
                    modes[str(connector)] = (int(mode[1]), int(mode[2]))
        result = []
        for x, y, scale, _transform, _primary, monitors, _props in logical:
            width, height = modes[str(monitors[0][0])]
            result.append((int(x), int(y), int(width / scale), int(height / scale)))
        return sorted(result)

    def screenshot(self):
        """The whole stage as a PNG path."""
        if not getattr(self, "_owns_screenshot_name", False):
            self.bus.request_name("org.gnome.Screenshot", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
            self._owns_screenshot_name = True
        shot = dbus.Interface(self.bus.get_object("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot"),
                              "org.gnome.Shell.Screenshot")
        path = os.path.join(self.shots, f"shot-{time.monotonic_ns()}.png")
        ok, used = shot.Screenshot(False, False, path)
        if not ok:
            raise RuntimeError("screenshot refused")
        return str(used)

    @staticmethod
    def pixel(png, x, y):
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(png)
        data = pixbuf.get_pixels()
        at = y * pixbuf.get_rowstride() + x * pixbuf.get_n_channels()
        return "#{:02X}{:02X}{:02X}".format(*data[at:at + 3])

    def bus_monitor(self):
        """A dbus-monitor of the whole session bus writing to a file; stop it with stop_monitor."""
        path = os.path.join(self.root, f"monitor-{time.monotonic_ns()}.txt")
        out = open(path, "wb")
        proc = self._spawn(["dbus-monitor", "--address", self.session_address], stdout=out, stderr=out)
        out.close()
        time.sleep(0.3)
        return proc, path
