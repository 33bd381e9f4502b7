/*
 * Drives a lock held inside GNOME Shell by an extension, talking to it over the session bus.
 * canEverGrab checks that the shell owns its own name and the lock's name, and that the extension
 * is the system-wide one and enabled. tryGrab either locks or, when another connection holds a
 * lock, takes it over with a guard-signed nonce; either way it hands the extension the peer end of
 * a socket pair. The extension's state dictionary sets held_ and monitors_, and isHeld refreshes
 * them. Panel events come back as JSON lines on the local end for processEvents, and
 * answerPassword replies there.
 */
#include "platform_linux/GnomeShellLock.hpp"

#include "diag/DiagLog.hpp"
#include "platform_linux/SdBusConnection.hpp"
#include "protocol/JsonRead.hpp"
#include "protocol/LockStatePayload.hpp"

#include <boost/json.hpp>

#include <openssl/crypto.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <variant>

namespace tevorin::platform::linux_impl {

namespace {

namespace json = boost::json;
using protocol::LockStatePayload;

// The shell answers at once or is hung: short bounds, so the main thread never waits long.
constexpr std::uint64_t kCallMicros = 1'000'000;
// Limit on what stays in received_ after processEvents has taken out every complete line, so an
// unterminated line cannot grow the buffer without bound.
constexpr std::size_t kMaxLineBytes = 4096;

using Value = std::variant<std::monostate, bool, double, std::uint32_t, std::string>;
using Dictionary = std::map<std::string, Value>;

// An a{sv} as far as its basic values go; other values are skipped.
Dictionary readDictionary(sd_bus_message* m) {
    // Starts empty, so a reply that is not an a{sv}, or that stops early, yields only the entries
    // read so far; callers fall back to get's defaults for the rest.
    Dictionary out;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return out;
    // For each entry the key is read, the variant's signature is peeked, and only b, d, u or s are
    // decoded; any other signature is skipped so the next entry still lines up, and its key is
    // stored as monostate.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        // A malformed entry ends the loop; entries already read are kept.
        if (sd_bus_message_read_basic(m, 's', &key) <= 0 || sd_bus_message_peek_type(m, nullptr, &contents) <= 0) break;
        Value value;
        if (contents != nullptr && sd_bus_message_enter_container(m, 'v', contents) > 0) {
            // Both characters are checked so the signature must be exactly the one basic type, not
            // a longer one starting with it.
            if (contents[0] == 'b' && contents[1] == '\0') {
                int b = 0;
                // D-Bus booleans are read into an int, then narrowed to bool.
                if (sd_bus_message_read_basic(m, 'b', &b) > 0) value = b != 0;
            } else if (contents[0] == 'd' && contents[1] == '\0') {
                double d = 0;
                if (sd_bus_message_read_basic(m, 'd', &d) > 0) value = d;
            } else if (contents[0] == 'u' && contents[1] == '\0') {
                std::uint32_t u = 0;
                if (sd_bus_message_read_basic(m, 'u', &u) > 0) value = u;
            } else if (contents[0] == 's' && contents[1] == '\0') {
                const char* s = nullptr;
                if (sd_bus_message_read_basic(m, 's', &s) > 0 && s != nullptr) value = std::string(s);
            } else {
                sd_bus_message_skip(m, contents);
            }
            // Leaves the variant; the next exit leaves the dict entry.
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        // A repeated key keeps the last value read.
        out[key] = std::move(value);
    }
    sd_bus_message_exit_container(m);
    return out;
}

// Returns otherwise when the key is absent or holds another alternative: with T as std::uint32_t,
// a "monitors" sent as a double reads as 0.
template <class T> T get(const Dictionary& d, const char* key, T otherwise) {
    const auto it = d.find(key);
    if (it == d.end()) return otherwise;
    if (const auto* v = std::get_if<T>(&it->second)) return *v;
    return otherwise;
}

// Any missing or mistyped field reads as false or 0, so a reply lacking isOwner never counts as
// held.
GnomeShellLock::State stateFrom(sd_bus_message* reply) {
    const auto d = readDictionary(reply);
    return {.locked = get(d, "locked", false),
            .inputHeld = get(d, "inputHeld", false),
            .isOwner = get(d, "isOwner", false),
            .monitors = get(d, "monitors", std::uint32_t{0})};
}

// Asks the bus daemon which unique connection owns a well-known name; nullopt when nobody owns it
// or the call fails within kCallMicros. Comparing two results tells whether one connection owns
// both names.
std::optional<std::string> nameOwner(SdBusConnection& bus, const char* name) {
    std::string error;
    auto reply = bus.call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        [name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name); }, &error, nullptr, kCallMicros);
    const char* owner = nullptr;
    if (!reply || sd_bus_message_read_basic(reply.get(), 's', &owner) <= 0 || owner == nullptr) return std::nullopt;
    return std::string(owner);
}

std::optional<GnomeShellLock::State> getState(SdBusConnection& bus) {
    std::string error;
    auto reply = bus.call(
        GnomeShellLock::kBusName, GnomeShellLock::kPath, GnomeShellLock::kInterface, "GetState",
        [](sd_bus_message*) { return 0; }, &error, nullptr, kCallMicros);
    if (!reply) return std::nullopt;
    return stateFrom(reply.get());
}

// The nonce is what the guard signs, for "takeover" in tryGrab and for "unlock" in
// releaseThroughGuard.
std::optional<std::string> requestNonce(SdBusConnection& bus) {
    std::string error;
    auto reply = bus.call(
        GnomeShellLock::kBusName, GnomeShellLock::kPath, GnomeShellLock::kInterface, "RequestNonce",
        [](sd_bus_message*) { return 0; }, &error, nullptr, kCallMicros);
    const char* nonce = nullptr;
    if (!reply || sd_bus_message_read_basic(reply.get(), 's', &nonce) <= 0 || nonce == nullptr) return std::nullopt;
    return std::string(nonce);
}

// Sends the nonce as a string and then the signature as a byte array; releaseAsOwner passes both
// empty. True only when a reply arrived.
bool unlock(SdBusConnection& bus, const std::string& nonce, const std::string& signature, std::string& error) {
    return bus.call(
               GnomeShellLock::kBusName, GnomeShellLock::kPath, GnomeShellLock::kInterface, "Unlock",
               [&](sd_bus_message* m) {
                   const int r = sd_bus_message_append(m, "s", nonce.c_str());
                   // The first failing append ends the builder with its error code.
                   return r < 0 ? r : sd_bus_message_append_array(m, 'y', signature.data(), signature.size());
               },
               &error, nullptr, kCallMicros) != nullptr;
}

} // namespace

// Either variable is enough: XDG_SESSION_TYPE unset with WAYLAND_DISPLAY set to "wayland-0" gives
// true, but an empty WAYLAND_DISPLAY does not count.
bool GnomeShellLock::isWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (type != nullptr && std::string_view(type) == "wayland") || (wayland != nullptr && *wayland != '\0');
}

// Non-blocking, so processEvents' read loop stops once drained. If socketpair fails both
// descriptors stay invalid and tryGrab refuses.
GnomeShellLock::GnomeShellLock(std::shared_ptr<GuardChannel> guard) : guard_(std::move(guard)) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0) {
        channel_ = util::UniqueFd(pair[0]);
        peer_ = util::UniqueFd(pair[1]);
    }
}

// Bumping the generation makes a waiting releaser stop at its next loop check instead of retrying
// until its deadline.
GnomeShellLock::~GnomeShellLock() {
    ++*generation_;
    if (releaser_.joinable()) releaser_.join();
}

// Opened lazily and kept; a failed open leaves bus_ null, so the next call tries and logs again.
SdBusConnection* GnomeShellLock::bus() const {
    if (!bus_) {
        std::string error;
        bus_ = SdBusConnection::open(SdBusConnection::Kind::session, &error);
        if (!bus_) diag::DiagLog::log("工作階段匯流排無法連線：" + error);
    }
    return bus_.get();
}

// Checked at every lock: the extension may have been disabled, or shadowed by one in the user's
// home, since the last.
bool GnomeShellLock::canEverGrab() const {
    // No session bus, or nothing owning org.gnome.Shell, counts as a desktop this lock cannot work
    // on.
    auto* connection = bus();
    const auto shell = connection ? nameOwner(*connection, "org.gnome.Shell") : std::nullopt;
    if (!shell) {
        reason_ = std::string(LockStatePayload::kWaylandUnsupportedDesktop);
        return false;
    }
    std::string error;
    auto reply = connection->call(
        "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions", "GetExtensionInfo",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kUUID); }, &error, nullptr, kCallMicros);
    // A failed call reads as an empty dictionary, so type and state are 0 and the extension counts
    // as missing.
    const auto info = reply ? readDictionary(reply.get()) : Dictionary{};
    // GNOME's numbers: type 1 a system-wide extension, 2 a user's; state 1 enabled.
    const double type = get(info, "type", 0.0);
    const double state = get(info, "state", 0.0);
    // Checked before the other tests so a user's extension of the same UUID gets its own reason
    // rather than "missing".
    if (type == 2.0) {
        reason_ = std::string(LockStatePayload::kWaylandExtensionShadowed);
        return false;
    }
    // Whoever holds the lock's name must be the shell itself, not a process of the user posing as it.
    if (type != 1.0 || state != 1.0 || nameOwner(*connection, kBusName) != shell) {
        reason_ = std::string(LockStatePayload::kWaylandExtensionMissing);
        return false;
    }
    // An empty reason_ tells unavailableReason callers the grab is possible.
    reason_.clear();
    return true;
}

// Bumping the generation first stops a guarded release still retrying, so it cannot unlock the
// lock about to be taken.
bool GnomeShellLock::tryGrab() {
    ++*generation_;
    auto* connection = bus();
    // A negative peer_ means the socket pair was never made, so there is nothing to hand over.
    if (connection == nullptr || peer_.get() < 0) return false;
    const auto current = getState(*connection);
    if (!current) return false;
    std::string error;
    SdBusConnection::Message reply;
    // Only a lock held by another connection goes through TakeOver; an unlocked state, or one this
    // connection owns, goes through Lock.
    if (current->locked && !current->isOwner) {
        // Locked by a student that died: only the guard's word lets this one take it over.
        if (!guard_) return false;
        const auto nonce = requestNonce(*connection);
        // The signature covers the purpose and this nonce, so it cannot serve as an unlock.
        const auto signature = nonce ? guard_->signCompositorLock("takeover", *nonce) : std::nullopt;
        if (!signature) return false;
        reply = connection->call(
            kBusName, kPath, kInterface, "TakeOver",
            [&](sd_bus_message* m) {
                int r = sd_bus_message_append(m, "s", nonce->c_str());
                if (r >= 0) r = sd_bus_message_append_array(m, 'y', signature->data(), signature->size());
                // The "h" argument passes the descriptor over the bus; peer_ stays open here, so
                // each later lock can hand it over again.
                return r < 0 ? r : sd_bus_message_append(m, "h", peer_.get());
            },
            &error, nullptr, kCallMicros);
    } else {
        reply = connection->call(
            kBusName, kPath, kInterface, "Lock",
            [&](sd_bus_message* m) {
                // The broadcast, or the lock view, is this process's own full-screen window: the
                // extension shows it inside the cover, drawn from the window's own surface.
                const int r = sd_bus_message_append(m, "a{sv}", 2, "color", "s", kColour, "broadcast", "b", 1);
                return r < 0 ? r : sd_bus_message_append(m, "h", peer_.get());
            },
            &error, nullptr, kCallMicros);
    }
    if (!reply) {
        diag::DiagLog::log("GNOME 鎖定擴充功能拒絕鎖定：" + error);
        return false;
    }
    // All three flags must hold: a reply with locked true but inputHeld false leaves held_ false
    // and tryGrab returns false.
    const auto state = stateFrom(reply.get());
    // Locked by someone else first (a process of the user): not ours, and not to be trusted.
    held_ = state.locked && state.inputHeld && state.isOwner;
    monitors_ = state.monitors;
    return held_;
}

// Any failure, including no bus, leaves held_ false and monitors_ 0, so screensCovered reports 0.
bool GnomeShellLock::isHeld() {
    auto* connection = bus();
    const auto state = connection ? getState(*connection) : std::nullopt;
    held_ = state && state->locked && state->inputHeld && state->isOwner;
    monitors_ = state ? state->monitors : 0;
    return held_;
}

// Without a guard the extension is asked to unlock with an empty nonce and signature, on the same
// connection that locked.
bool GnomeShellLock::releaseAsOwner() {
    auto* connection = bus();
    std::string error;
    if (connection != nullptr && unlock(*connection, "", "", error)) return true;
    diag::DiagLog::log("GNOME 鎖定擴充功能拒絕解鎖：" + error);
    return false;
}

// held_ is cleared at once, whether or not the unlock later succeeds.
void GnomeShellLock::release() {
    held_ = false;
    if (!guard_) {
        releaseAsOwner();
        return;
    }
    releaseThroughGuard();
}

// The guard signs an unlock only once it has taken it itself, which the kiosk asks for on its
// worker at the same moment: asked again until then, off the main thread.
void GnomeShellLock::releaseThroughGuard() {
    // A previous releaser is joined before its thread object is replaced.
    if (releaser_.joinable()) releaser_.join();
    const unsigned generation = ++*generation_;
    // The thread copies the guard and counter pointers, so both outlive this object, and it opens
    // its own bus connection rather than using bus_.
    releaser_ = std::thread([guard = guard_, generations = generation_, generation] {
        std::string error;
        auto connection = SdBusConnection::open(SdBusConnection::Kind::session, &error);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kReleaseRetrySeconds);
        // Ends on a successful unlock, on a newer generation, or at the deadline. With 100 ms
        // sleeps over 5 s that is at most about 50 attempts, fewer when calls are slow.
        while (connection && generations->load() == generation && std::chrono::steady_clock::now() < deadline) {
            const auto nonce = requestNonce(*connection);
            const auto signature = nonce ? guard->signCompositorLock("unlock", *nonce) : std::nullopt;
            if (signature && unlock(*connection, *nonce, *signature, error)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Logged only when nothing newer superseded this release.
        if (generations->load() == generation) diag::DiagLog::log("GNOME 鎖定擴充功能未解鎖：系統守護程式未簽署解鎖");
    });
}

// Reads until read returns 0 or -1 (drained or closed), then handles each complete line.
void GnomeShellLock::processEvents() {
    char buffer[1024];
    for (;;) {
        const auto n = ::read(channel_.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t end = 0;
    while ((end = received_.find('\n')) != std::string::npos) {
        std::string line = received_.substr(0, end);
        // The consumed bytes are wiped before erasing, since a line may carry a password.
        OPENSSL_cleanse(received_.data(), end);
        received_.erase(0, end + 1);
        boost::system::error_code ec;
        auto parsed = json::parse(line, ec);
        OPENSSL_cleanse(line.data(), line.size());
        // Lines that fail to parse or are not objects are skipped.
        if (ec || !parsed.is_object()) continue;
        const auto& message = parsed.as_object();
        const auto type = protocol::json::stringField(message, "type").value_or("");
        if (type == "emergency") {
            // An emergency message is turned into a synthetic key press with Super and Shift held.
            onEvent.emit(InputEvent{.kind = InputEvent::Kind::keyPress, .keyCode = 22, .super = true, .shift = true});
        } else if (type == "password") {
            auto password = protocol::json::stringField(message, "password").value_or("");
            onPasswordEntered.emit(password);
            OPENSSL_cleanse(password.data(), password.size());
        }
        // Wipes the parsed object's own copy of the password too.
        if (auto* field = parsed.as_object().if_contains("password"); field != nullptr && field->is_string())
            OPENSSL_cleanse(field->as_string().data(), field->as_string().size());
    }
    // A line longer than any message: the rest of it is dropped.
    if (received_.size() > kMaxLineBytes) received_.clear();
}

// One JSON line per answer; "message" is omitted when empty.
void GnomeShellLock::answerPassword(bool right, const std::string& message) {
    json::object answer{{"type", "passwordResult"}, {"ok", right}};
    if (!message.empty()) answer["message"] = message;
    const auto line = json::serialize(answer) + "\n";
    util::sendAll(channel_.get(), line.data(), line.size());
}

} // namespace tevorin::platform::linux_impl
