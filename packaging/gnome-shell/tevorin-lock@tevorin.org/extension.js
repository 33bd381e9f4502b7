'use strict';
/* exported init */

const { Clutter, Gio, GLib, Shell, St } = imports.gi;
const Main = imports.ui.main;
const ExtensionUtils = imports.misc.extensionUtils;

const Me = ExtensionUtils.getCurrentExtension();

const BUS_NAME = 'org.tevorin.Lock';
const OBJECT_PATH = '/org/tevorin/Lock';
const ERROR_PREFIX = 'org.tevorin.Lock1.Error.';
const UNLOCK_CONTEXT = 'tevorin-lock-unlock\n';
const TAKEOVER_CONTEXT = 'tevorin-lock-takeover\n';
const NONCE_LIFETIME_US = 60 * GLib.USEC_PER_SEC;
const MAX_NONCES = 8;
const MAX_LINE_BYTES = 64 * 1024;
const MAX_PENDING_OUT_BYTES = 256 * 1024;
const MAX_MESSAGE_CHARS = 500;
const WATCHDOG_MS = 250;
const DEFAULT_COLOR = '#1f3a5f';

const IFACE_XML = `
<node>
  <interface name="org.tevorin.Lock1">
    <method name="GetState">
      <arg type="a{sv}" name="state" direction="out"/>
    </method>
    <method name="Lock">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="channel" direction="in"/>
      <arg type="a{sv}" name="state" direction="out"/>
    </method>
    <method name="RequestNonce">
      <arg type="s" name="nonce" direction="out"/>
    </method>
    <method name="Unlock">
      <arg type="s" name="nonce" direction="in"/>
      <arg type="ay" name="signature" direction="in"/>
    </method>
    <method name="TakeOver">
      <arg type="s" name="nonce" direction="in"/>
      <arg type="ay" name="signature" direction="in"/>
      <arg type="h" name="channel" direction="in"/>
      <arg type="a{sv}" name="state" direction="out"/>
    </method>
    <signal name="StateChanged">
      <arg type="a{sv}" name="state"/>
    </signal>
  </interface>
</node>`;

// Ed25519 verification (RFC 8032, 5.1.7) in process: openssl's one-shot
// verify needs the message in a seekable file, and any file the shell can
// write the student can swap, which would let an old signature be replayed.
const Ed25519 = (() => {
    const P = 2n ** 255n - 19n;
    const L = 2n ** 252n + 27742317777372353535851937790883648493n;
    const mod = a => {
        const r = a % P;
        return r >= 0n ? r : r + P;
    };
    const powMod = (base, exp) => {
        let result = 1n;
        base = mod(base);
        while (exp > 0n) {
            if (exp & 1n)
                result = result * base % P;
            base = base * base % P;
            exp >>= 1n;
        }
        return result;
    };
    const inv = a => powMod(a, P - 2n);
    const D = mod(-121665n * inv(121666n));
    const SQRT_M1 = powMod(2n, (P - 1n) / 4n);

    const add = (a, b) => {
        const A = mod((a[1] - a[0]) * (b[1] - b[0]));
        const B = mod((a[1] + a[0]) * (b[1] + b[0]));
        const C = mod(2n * a[3] * b[3] * D);
        const E = mod(2n * a[2] * b[2]);
        const [e, f, g, h] = [B - A, E - C, E + C, B + A];
        return [mod(e * f), mod(g * h), mod(f * g), mod(e * h)];
    };
    const mul = (s, point) => {
        let q = [0n, 1n, 1n, 0n];
        while (s > 0n) {
            if (s & 1n)
                q = add(q, point);
            point = add(point, point);
            s >>= 1n;
        }
        return q;
    };
    const equal = (a, b) =>
        mod(a[0] * b[2] - b[0] * a[2]) === 0n &&
        mod(a[1] * b[2] - b[1] * a[2]) === 0n;
    const recoverX = (y, sign) => {
        if (y >= P)
            return null;
        const x2 = mod((y * y - 1n) * inv(D * y * y + 1n));
        if (x2 === 0n)
            return sign ? null : 0n;
        let x = powMod(x2, (P + 3n) / 8n);
        if (mod(x * x - x2) !== 0n)
            x = mod(x * SQRT_M1);
        if (mod(x * x - x2) !== 0n)
            return null;
        if (Number(x & 1n) !== sign)
            x = P - x;
        return x;
    };
    const littleEndian = bytes => {
        let n = 0n;
        for (let i = bytes.length - 1; i >= 0; i--)
            n = (n << 8n) | BigInt(bytes[i]);
        return n;
    };
    const decompress = bytes => {
        let y = littleEndian(bytes);
        const sign = Number(y >> 255n);
        y &= (1n << 255n) - 1n;
        const x = recoverX(y, sign);
        return x === null ? null : [x, y, 1n, mod(x * y)];
    };
    const gy = mod(4n * inv(5n));
    const G = [recoverX(gy, 0), gy, 1n, mod(recoverX(gy, 0) * gy)];

    const sha512 = bytes => {
        const hex = GLib.compute_checksum_for_bytes(GLib.ChecksumType.SHA512,
            new GLib.Bytes(bytes));
        const out = new Uint8Array(64);
        for (let i = 0; i < 64; i++)
            out[i] = parseInt(hex.substr(i * 2, 2), 16);
        return out;
    };

    return {
        verify(publicKey, message, signature) {
            if (publicKey.length !== 32 || signature.length !== 64)
                return false;
            const A = decompress(publicKey);
            const rBytes = signature.subarray(0, 32);
            const R = decompress(rBytes);
            if (!A || !R)
                return false;
            const s = littleEndian(signature.subarray(32));
            if (s >= L)
                return false;
            const h = littleEndian(sha512(concat(rBytes, publicKey, message))) % L;
            return equal(mul(s, G), add(R, mul(h, A)));
        },
    };
})();

function concat(...parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
        out.set(p, at);
        at += p.length;
    }
    return out;
}

// Descriptors a message carries live until the garbage collector finalizes the
// message; a refused channel must close now, not whenever that happens.
function closeFds(fdList) {
    if (fdList) {
        for (const fd of fdList.steal_fds())
            GLib.close(fd);
    }
}

function randomHex(byteCount) {
    const stream = Gio.File.new_for_path('/dev/urandom').read(null);
    try {
        const bytes = stream.read_bytes(byteCount, null).toArray();
        if (bytes.length !== byteCount)
            throw new Error('short read from /dev/urandom');
        return Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');
    } finally {
        stream.close(null);
    }
}

// Root owns the file and every directory above it, and only root can change
// them (a sticky world-writable directory such as /tmp keeps a root entry).
function rootControlled(path, fileType) {
    const query = 'standard::type,unix::uid,unix::mode';
    const flags = Gio.FileQueryInfoFlags.NOFOLLOW_SYMLINKS;
    let file = Gio.File.new_for_path(path);
    const info = file.query_info(query, flags, null);
    if (info.get_file_type() !== fileType ||
        info.get_attribute_uint32('unix::uid') !== 0 ||
        (info.get_attribute_uint32('unix::mode') & 0o022) !== 0)
        return false;
    for (let dir = file.get_parent(); dir; dir = dir.get_parent()) {
        const d = dir.query_info(query, flags, null);
        const mode = d.get_attribute_uint32('unix::mode');
        if (d.get_file_type() !== Gio.FileType.DIRECTORY ||
            d.get_attribute_uint32('unix::uid') !== 0 ||
            ((mode & 0o022) !== 0 && (mode & 0o1000) === 0))
            return false;
    }
    return true;
}

function readText(path) {
    const [, contents] = Gio.File.new_for_path(path).load_contents(null);
    return new TextDecoder().decode(contents);
}

const ED25519_SPKI_PREFIX = [0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00];

// The user owns their environment and home, so the key's location comes only
// from the root-owned config shipped beside this file.
function loadGuardKey() {
    try {
        const configPath = GLib.build_filenamev([Me.path, 'config.json']);
        if (!rootControlled(configPath, Gio.FileType.REGULAR))
            return null;
        const keyPath = JSON.parse(readText(configPath)).guardPublicKey;
        if (typeof keyPath !== 'string' || !GLib.path_is_absolute(keyPath) ||
            !rootControlled(keyPath, Gio.FileType.REGULAR))
            return null;
        const pem = readText(keyPath).match(
            /-----BEGIN PUBLIC KEY-----([A-Za-z0-9+/=\s]+)-----END PUBLIC KEY-----/);
        if (!pem)
            return null;
        const der = GLib.base64_decode(pem[1].replace(/\s+/g, ''));
        if (der.length !== ED25519_SPKI_PREFIX.length + 32 ||
            ED25519_SPKI_PREFIX.some((b, i) => der[i] !== b))
            return null;
        return der.slice(ED25519_SPKI_PREFIX.length);
    } catch (e) {
        return null;
    }
}

class DBusError extends Error {
    constructor(kind, message) {
        super(message);
        this.kind = kind;
    }
}

// A JSON-lines stream socket handed over by the owner. Reads and writes are
// async and bounded: a peer that never reads or never ends a line must not
// stall or bloat the compositor.
class Channel {
    constructor(fdList, index, onMessage, onClosed) {
        if (!fdList || index < 0 || index >= fdList.get_length())
            throw new DBusError('InvalidArgs', 'no channel fd');
        const fd = fdList.get(index);
        let socket;
        try {
            socket = Gio.Socket.new_from_fd(fd);
        } catch (e) {
            GLib.close(fd);
            throw new DBusError('InvalidArgs', 'channel is not a socket');
        }
        if (socket.get_family() !== Gio.SocketFamily.UNIX ||
            socket.get_socket_type() !== Gio.SocketType.STREAM) {
            socket.close();
            throw new DBusError('InvalidArgs', 'channel must be a Unix stream socket');
        }
        this._connection = socket.connection_factory_create_connection();
        this._input = this._connection.get_input_stream();
        this._output = this._connection.get_output_stream();
        this._cancellable = new Gio.Cancellable();
        this._onMessage = onMessage;
        this._onClosed = onClosed;
        this._pending = new Uint8Array(0);
        this._queue = [];
        this._queued = 0;
        this._writing = false;
        this._closed = false;
        this._read();
    }

    _read() {
        this._input.read_bytes_async(4096, GLib.PRIORITY_DEFAULT, this._cancellable, (stream, res) => {
            let bytes;
            try {
                bytes = stream.read_bytes_finish(res).toArray();
            } catch (e) {
                this.close();
                return;
            }
            if (bytes.length === 0) {
                this.close();
                return;
            }
            this._pending = concat(this._pending, bytes);
            let newline;
            while (!this._closed && (newline = this._pending.indexOf(10)) >= 0) {
                const line = new TextDecoder().decode(this._pending.subarray(0, newline));
                this._pending = this._pending.slice(newline + 1);
                let message = null;
                try {
                    message = JSON.parse(line);
                } catch (e) {}
                if (message && typeof message === 'object')
                    this._onMessage(message);
            }
            if (this._pending.length > MAX_LINE_BYTES)
                this.close();
            if (!this._closed)
                this._read();
        });
    }

    send(message) {
        if (this._closed)
            return false;
        const bytes = new TextEncoder().encode(`${JSON.stringify(message)}\n`);
        if (this._queued + bytes.length > MAX_PENDING_OUT_BYTES) {
            this.close();
            return false;
        }
        this._queue.push(bytes);
        this._queued += bytes.length;
        this._pump();
        return true;
    }

    _pump() {
        if (this._writing || this._closed || this._queue.length === 0)
            return;
        this._writing = true;
        const head = this._queue[0];
        this._output.write_bytes_async(new GLib.Bytes(head), GLib.PRIORITY_DEFAULT,
            this._cancellable, (stream, res) => {
                this._writing = false;
                let written;
                try {
                    written = stream.write_bytes_finish(res);
                } catch (e) {
                    this.close();
                    return;
                }
                this._queued -= written;
                if (written >= head.length)
                    this._queue.shift();
                else
                    this._queue[0] = head.slice(written);
                this._pump();
            });
    }

    get closed() {
        return this._closed;
    }

    close() {
        if (this._closed)
            return;
        this._closed = true;
        this._cancellable.cancel();
        try {
            this._connection.close(null);
        } catch (e) {}
        this._queue = [];
        this._pending = new Uint8Array(0);
        this._onClosed(this);
    }
}

// The lock outlives disable()/enable(): GNOME Shell disables and re-enables
// every extension enabled after one it disables (for instance at screen lock),
// and that must not release the classroom lock.
class LockCore {
    constructor() {
        this._locked = false;
        this._options = { color: DEFAULT_COLOR, message: '', broadcast: false };
        this._ownerName = null;
        this._ownerPid = 0;
        this._ownerWatch = 0;
        this._channel = null;
        this._nonces = new Map();
        this._inputHeld = false;
        this._attached = false;
        this._group = null;
        this._covers = [];
        this._grab = null;
        this._panel = null;
        this._sourceWatch = null;
        this._watchdog = 0;
    }

    attach() {
        this._attached = true;
        this._impl = Gio.DBusExportedObject.wrapJSObject(IFACE_XML, this);
        this._impl.export(Gio.DBus.session, OBJECT_PATH);
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        this._monitorsId = Main.layoutManager.connect('monitors-changed',
            () => this._rebuildCovers(true));
        this._sessionId = Main.sessionMode.connect('updated', () => this._ensureGrab());
        this._windowId = global.display.connect('window-created', () => {
            if (this._locked && this._options.broadcast)
                this._rebuildCovers(true);
        });
        if (this._locked) {
            this._show();
            this._ensureGrab();
        }
    }

    detach() {
        this._attached = false;
        this._hide();
        global.display.disconnect(this._windowId);
        Main.sessionMode.disconnect(this._sessionId);
        Main.layoutManager.disconnect(this._monitorsId);
        Gio.bus_unown_name(this._nameId);
        this._impl.unexport();
        this._impl = null;
    }

    // D-Bus methods

    GetStateAsync(params, invocation, fdList) {
        closeFds(fdList);
        this._reply(invocation, this._stateFor(invocation.get_sender()));
    }

    RequestNonceAsync(params, invocation, fdList) {
        closeFds(fdList);
        const now = GLib.get_monotonic_time();
        for (const [nonce, expiry] of this._nonces) {
            if (expiry < now)
                this._nonces.delete(nonce);
        }
        while (this._nonces.size >= MAX_NONCES)
            this._nonces.delete(this._nonces.keys().next().value);
        const nonce = randomHex(16);
        this._nonces.set(nonce, now + NONCE_LIFETIME_US);
        invocation.return_value(new GLib.Variant('(s)', [nonce]));
    }

    LockAsync([options, channelIndex], invocation, fdList) {
        const sender = invocation.get_sender();
        if (this._locked && sender !== this._ownerName) {
            closeFds(fdList);
            this._reply(invocation, this._stateFor(sender));
            return;
        }
        // The body runs synchronously up to its first await, so the channel
        // is duplicated before the originals close.
        this._guard(invocation, async () => {
            const parsed = this._parseOptions(options);
            const channel = this._openChannel(fdList, channelIndex);
            if (this._locked) {
                this._setChannel(channel);
                this._options = parsed;
                this._rebuildCovers();
                this._emitState();
                return this._stateFor(sender);
            }
            let pid;
            try {
                pid = await this._pidOf(sender);
            } catch (e) {
                channel.close();
                throw e;
            }
            if (this._locked) {
                // Another caller locked while we looked the pid up.
                channel.close();
                return this._stateFor(sender);
            }
            this._options = parsed;
            this._locked = true;
            this._setOwner(sender, pid);
            this._setChannel(channel);
            this._show();
            if (!this._takeGrab()) {
                this._release();
                throw new DBusError('GrabFailed', 'the compositor could not hold keyboard and pointer');
            }
            this._emitState();
            return this._stateFor(sender);
        });
        closeFds(fdList);
    }

    UnlockAsync([nonce, signature], invocation, fdList) {
        closeFds(fdList);
        const sender = invocation.get_sender();
        this._guard(invocation, () => {
            if (!this._locked)
                return null;
            const key = loadGuardKey();
            if (key)
                this._checkProof(key, UNLOCK_CONTEXT, nonce, signature);
            else if (sender !== this._ownerName)
                throw new DBusError('NotAllowed', 'only the owner may unlock');
            this._release();
            this._emitState();
            return null;
        });
    }

    TakeOverAsync([nonce, signature, channelIndex], invocation, fdList) {
        const sender = invocation.get_sender();
        this._guard(invocation, async () => {
            const key = loadGuardKey();
            if (!key)
                throw new DBusError('NotAllowed', 'take-over needs a guard key');
            this._checkProof(key, TAKEOVER_CONTEXT, nonce, signature);
            if (!this._locked)
                throw new DBusError('NotAllowed', 'not locked');
            const channel = this._openChannel(fdList, channelIndex);
            let pid;
            try {
                pid = await this._pidOf(sender);
            } catch (e) {
                channel.close();
                throw e;
            }
            if (!this._locked) {
                channel.close();
                throw new DBusError('NotAllowed', 'not locked');
            }
            this._setOwner(sender, pid);
            this._setChannel(channel);
            this._rebuildCovers();
            this._emitState();
            return this._stateFor(sender);
        });
        closeFds(fdList);
    }

    // D-Bus plumbing

    async _guard(invocation, body) {
        try {
            const result = await body();
            if (result === null)
                invocation.return_value(null);
            else
                this._reply(invocation, result);
        } catch (e) {
            if (e instanceof DBusError) {
                invocation.return_dbus_error(ERROR_PREFIX + e.kind, e.message);
            } else {
                logError(e, 'tevorin-lock');
                invocation.return_dbus_error(`${ERROR_PREFIX}Failed`, String(e.message));
            }
        }
    }

    _reply(invocation, state) {
        invocation.return_value(new GLib.Variant('(a{sv})', [state]));
    }

    _state() {
        return {
            locked: new GLib.Variant('b', this._locked),
            inputHeld: new GLib.Variant('b', this._inputHeld),
            monitors: new GLib.Variant('u', this._covers.length),
            version: new GLib.Variant('s',
                String(Me.metadata['version-name'] ?? Me.metadata.version)),
            guarded: new GLib.Variant('b', loadGuardKey() !== null),
        };
    }

    _stateFor(sender) {
        const state = this._state();
        state.isOwner = new GLib.Variant('b', this._locked && sender === this._ownerName);
        return state;
    }

    _emitState() {
        if (this._impl)
            this._impl.emit_signal('StateChanged', new GLib.Variant('(a{sv})', [this._state()]));
    }

    _pidOf(name) {
        return new Promise((resolve, reject) => {
            Gio.DBus.session.call('org.freedesktop.DBus', '/org/freedesktop/DBus',
                'org.freedesktop.DBus', 'GetConnectionUnixProcessID',
                new GLib.Variant('(s)', [name]), new GLib.VariantType('(u)'),
                Gio.DBusCallFlags.NONE, -1, null, (bus, res) => {
                    try {
                        resolve(bus.call_finish(res).deepUnpack()[0]);
                    } catch (e) {
                        reject(new DBusError('Failed', 'caller has no process id'));
                    }
                });
        });
    }

    _parseOptions(options) {
        const value = (key, type, fallback) => {
            const v = options[key];
            return v instanceof GLib.Variant && v.get_type_string() === type ? v.unpack() : fallback;
        };
        const color = value('color', 's', DEFAULT_COLOR);
        if (!/^#[0-9A-Fa-f]{6}$/.test(color))
            throw new DBusError('InvalidArgs', 'color must be #RRGGBB');
        return {
            color,
            message: value('message', 's', '').slice(0, MAX_MESSAGE_CHARS),
            broadcast: value('broadcast', 'b', false),
        };
    }

    _checkProof(key, context, nonce, signature) {
        const expiry = this._nonces.get(nonce);
        this._nonces.delete(nonce);
        const sig = signature instanceof Uint8Array ? signature : Uint8Array.from(signature);
        const fresh = expiry !== undefined && GLib.get_monotonic_time() <= expiry;
        if (!fresh || !Ed25519.verify(key, new TextEncoder().encode(context + nonce), sig))
            throw new DBusError('NotAllowed', 'no valid proof');
    }

    _openChannel(fdList, index) {
        return new Channel(fdList, index,
            message => this._onChannelMessage(message),
            channel => this._onChannelClosed(channel));
    }

    _setChannel(channel) {
        const old = this._channel;
        this._channel = channel;
        if (old && old !== channel)
            old.close();
    }

    _setOwner(name, pid) {
        if (this._ownerWatch)
            Gio.bus_unwatch_name(this._ownerWatch);
        this._ownerName = name;
        this._ownerPid = pid;
        this._ownerWatch = Gio.bus_watch_name_on_connection(Gio.DBus.session, name,
            Gio.BusNameWatcherFlags.NONE, null, () => {
                // The lock stays; only the dead owner's resources go.
                if (this._ownerName !== name)
                    return;
                this._ownerPid = 0;
                if (this._channel)
                    this._channel.close();
                this._rebuildCovers(true);
            });
    }

    _onChannelClosed(channel) {
        if (this._channel === channel)
            this._channel = null;
    }

    _onChannelMessage(message) {
        if (!this._locked)
            return;
        if (message.type === 'showPanel') {
            this._showPanel(true);
        } else if (message.type === 'passwordResult' && this._panel) {
            if (message.ok === true)
                this._showPanel(false);
            else
                this._panelResult(typeof message.message === 'string' ? message.message : '');
        }
    }

    _release() {
        this._locked = false;
        this._hide();
        if (this._ownerWatch)
            Gio.bus_unwatch_name(this._ownerWatch);
        this._ownerWatch = 0;
        this._ownerName = null;
        this._ownerPid = 0;
        this._setChannel(null);
        this._nonces.clear();
    }

    // Compositor side

    _show() {
        if (!this._attached || this._group)
            return;
        this._group = new St.Widget({
            name: 'tevorinLock',
            reactive: true,
            can_focus: true,
            x: 0,
            y: 0,
        });
        this._group.add_constraint(new Clutter.BindConstraint({
            source: global.stage,
            coordinate: Clutter.BindCoordinate.SIZE,
        }));
        this._group.connect('captured-event', (actor, event) => this._onEvent(event));
        // Whatever reaches the group unhandled must not go anywhere else.
        this._group.connect('key-press-event', () => Clutter.EVENT_STOP);
        this._group.connect('key-release-event', () => Clutter.EVENT_STOP);
        Main.layoutManager.uiGroup.add_child(this._group);
        this._raise();
        this._rebuildCovers();
        this._watchdog = GLib.timeout_add(GLib.PRIORITY_DEFAULT, WATCHDOG_MS, () => {
            this._ensureGrab();
            return GLib.SOURCE_CONTINUE;
        });
    }

    _hide() {
        if (this._watchdog)
            GLib.source_remove(this._watchdog);
        this._watchdog = 0;
        if (this._grab)
            Main.popModal(this._grab);
        this._grab = null;
        this._unwatchSource();
        this._panel = null;
        this._covers = [];
        if (this._group)
            this._group.destroy();
        this._group = null;
        this._inputHeld = false;
    }

    _raise() {
        const ui = Main.layoutManager.uiGroup;
        if (ui.get_last_child() !== this._group)
            ui.set_child_above_sibling(this._group, null);
    }

    _holds(grab) {
        const all = Clutter.GrabState.ALL;
        return grab !== null && (grab.get_seat_state() & all) === all &&
            global.stage.get_grab_actor() === this._group;
    }

    _takeGrab() {
        if (this._grab) {
            Main.popModal(this._grab);
            this._grab = null;
        }
        const grab = Main.pushModal(this._group, { actionMode: Shell.ActionMode.LOCK_SCREEN });
        if (this._holds(grab))
            this._grab = grab;
        else
            Main.popModal(grab);
        this._inputHeld = this._grab !== null;
        if (this._panel?.visible)
            global.stage.set_key_focus(this._entry);
        return this._inputHeld;
    }

    // GNOME's own unlock dialog may sit on top of us; anything else that took
    // the input from us loses it again.
    _ensureGrab() {
        if (!this._group)
            return;
        const wasHeld = this._inputHeld;
        if (Main.sessionMode.isLocked) {
            this._group.hide();
            this._inputHeld = false;
        } else {
            this._group.show();
            if (this._sourcesChanged())
                this._rebuildCovers(true);
            this._raise();
            if (!this._holds(this._grab))
                this._takeGrab();
        }
        if (wasHeld !== this._inputHeld)
            this._emitState();
    }

    // The owner's full-screen windows (its lock views), by monitor. Only full-screen ones: its
    // other windows (the main window) are not what a locked screen should show.
    _ownerWindowActors() {
        const found = new Map();
        if (!this._ownerPid)
            return found;
        for (const a of global.get_window_actors()) {
            const w = a.is_destroyed() ? null : a.get_meta_window();
            if (!w || w.get_pid() !== this._ownerPid || !w.is_fullscreen())
                continue;
            if (!found.has(w.get_monitor()))
                found.set(w.get_monitor(), a);
        }
        return found;
    }

    _unwatchSource() {
        for (const [actor, id] of this._sourceWatch ?? [])
            actor.disconnect(id);
        this._sourceWatch = null;
    }

    // The owner's windows come and go (mapped after the lock, made full-screen late): the cover
    // follows, checked with the grab.
    _sourcesChanged() {
        if (!this._group || !this._options.broadcast)
            return false;
        const now = [...this._ownerWindowActors().values()];
        const shown = this._shownSources ?? [];
        return now.length !== shown.length || now.some((a, i) => a !== shown[i]);
    }

    _rebuildCovers(emit = false) {
        if (!this._group)
            return;
        const panelWasOpen = this._panel?.visible ?? false;
        this._unwatchSource();
        this._group.destroy_all_children();
        this._covers = [];
        this._panel = null;
        const sources = this._options.broadcast ? this._ownerWindowActors() : new Map();
        this._shownSources = [...sources.values()];
        this._sourceWatch = this._shownSources.map(actor => [actor, actor.connect('destroy', () => {
            this._unwatchSource();
            this._rebuildCovers(true);
        })]);
        for (const [index, monitor] of Main.layoutManager.monitors.entries()) {
            // The window on this monitor, else the one there is, scaled.
            const source = sources.get(index) ?? this._shownSources[0] ?? null;
            const cover = new St.Widget({
                style: `background-color: ${source ? '#000000' : this._options.color};`,
                x: monitor.x,
                y: monitor.y,
                width: monitor.width,
                height: monitor.height,
                reactive: true,
            });
            if (source) {
                cover.add_child(new Clutter.Clone({
                    source,
                    width: monitor.width,
                    height: monitor.height,
                }));
            } else if (this._options.message) {
                const caption = new St.Label({
                    text: this._options.message,
                    style: 'color: #ffffff; font-size: 28px; text-align: center;',
                });
                caption.clutter_text.line_wrap = true;
                caption.add_constraint(new Clutter.AlignConstraint({
                    source: cover, align_axis: Clutter.AlignAxis.BOTH, factor: 0.5,
                }));
                cover.add_child(caption);
            }
            this._group.add_child(cover);
            this._covers.push(cover);
        }
        const primary = this._covers[Main.layoutManager.primaryIndex] ?? this._covers[0];
        if (primary)
            this._buildPanel(primary, panelWasOpen);
        if (emit)
            this._emitState();
    }

    _buildPanel(cover, visible) {
        const panel = new St.BoxLayout({
            vertical: true,
            reactive: true,
            visible: false,
            style: 'background-color: rgba(20, 20, 20, 0.95); border-radius: 12px;' +
                ' padding: 24px; spacing: 12px; min-width: 360px; color: #ffffff;',
        });
        panel.add_constraint(new Clutter.AlignConstraint({
            source: cover, align_axis: Clutter.AlignAxis.BOTH, factor: 0.5,
        }));
        panel.add_child(new St.Label({ text: '緊急解鎖', style: 'font-size: 22px; font-weight: bold;' }));
        panel.add_child(new St.Label({ text: '請輸入管理員密碼' }));
        const entry = new St.PasswordEntry({ can_focus: true, style: 'min-height: 32px;' });
        entry.clutter_text.connect('activate', () => this._submitPassword());
        panel.add_child(entry);
        const message = new St.Label({ text: '', style: 'color: #ffb4a9;' });
        panel.add_child(message);
        const buttons = new St.BoxLayout({ style: 'spacing: 12px;', x_align: Clutter.ActorAlign.END });
        const ok = new St.Button({ label: '解鎖', can_focus: true, style: 'padding: 6px 18px; background-color: #3a6ea5;' });
        ok.connect('clicked', () => this._submitPassword());
        const cancel = new St.Button({ label: '取消', can_focus: true, style: 'padding: 6px 18px; background-color: #555555;' });
        cancel.connect('clicked', () => this._showPanel(false));
        buttons.add_child(cancel);
        buttons.add_child(ok);
        panel.add_child(buttons);
        cover.add_child(panel);
        this._panel = panel;
        this._entry = entry;
        this._panelMessage = message;
        if (visible)
            this._showPanel(true);
    }

    _showPanel(visible) {
        if (!this._panel)
            return;
        this._entry.text = '';
        this._panelMessage.text = '';
        this._panel.visible = visible;
        global.stage.set_key_focus(visible ? this._entry : this._group);
    }

    _submitPassword() {
        const password = this._entry.text;
        this._entry.text = '';
        if (!password)
            return;
        if (!this._channel || this._channel.closed || !this._channel.send({ type: 'password', password }))
            this._panelMessage.text = '無法連線到學生端，請稍後再試';
        else
            this._panelMessage.text = '';
    }

    _panelResult(text) {
        this._entry.text = '';
        this._panelMessage.text = text || '密碼錯誤';
        global.stage.set_key_focus(this._entry);
    }

    _onEvent(event) {
        const type = event.type();
        if (type !== Clutter.EventType.KEY_PRESS)
            return Clutter.EVENT_PROPAGATE;
        const symbol = event.get_key_symbol();
        const state = event.get_state();
        const superDown = (state & (Clutter.ModifierType.SUPER_MASK | Clutter.ModifierType.MOD4_MASK)) !== 0;
        const shiftDown = (state & Clutter.ModifierType.SHIFT_MASK) !== 0;
        if (superDown && shiftDown && (symbol === Clutter.KEY_u || symbol === Clutter.KEY_U)) {
            const open = !this._panel?.visible;
            this._showPanel(open);
            if (this._channel)
                this._channel.send({ type: 'emergency' });
            return Clutter.EVENT_STOP;
        }
        if (symbol === Clutter.KEY_Escape && this._panel?.visible) {
            this._showPanel(false);
            return Clutter.EVENT_STOP;
        }
        return Clutter.EVENT_PROPAGATE;
    }
}

let core = null;

class Extension {
    enable() {
        if (!core)
            core = new LockCore();
        core.attach();
    }

    disable() {
        core.detach();
    }
}

function init() {
    return new Extension();
}
