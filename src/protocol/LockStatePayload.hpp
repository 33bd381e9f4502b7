#pragma once
// What a student tells its teachers about its lock after every lock and unlock and whenever a part
// of it changes ("lockState"): whether it is locked, how many displays the lock covers, whether
// local input and the display server's escape keys are held, and why not when something is
// missing. Compact JSON, so teacher stations of other makers can read it.
// Thread-safety: plain value; no shared state.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tevorin::protocol {

struct LockStatePayload {
    // Reasons, short English codes; empty when all is well.
    static constexpr std::string_view kGrabHeldByOtherClient = "grab-held-by-other-client";
    static constexpr std::string_view kWayland = "wayland";
    // GNOME on Wayland, where the lock is the shell extension's: not installed or not enabled, or
    // replaced by a user's extension of the same name; and a Wayland desktop other than GNOME.
    static constexpr std::string_view kWaylandExtensionMissing = "wayland-extension-missing";
    static constexpr std::string_view kWaylandExtensionShadowed = "wayland-extension-shadowed";
    static constexpr std::string_view kWaylandUnsupportedDesktop = "wayland-unsupported-desktop";
    static constexpr std::string_view kHeadless = "headless";
    static constexpr std::string_view kUnlockPanelOpen = "unlock-panel-open";
    static constexpr std::string_view kEscapeKeysOn = "escape-keys-on";
    static constexpr std::string_view kScreensNotCovered = "screens-not-covered";
    static constexpr std::string_view kLocking = "locking";

    bool locked = false;
    int screensCovered = 0;
    int screens = 0;
    bool inputBlocked = false;
    bool escapeKeysOff = false;
    std::string reason;
    // Run by the root guard, which starts it again whenever it ends; `restarts`: how often it did
    // since the lock went up (or the session began); `tamperResistant`: the guard can check the
    // teacher's commands (a classroom PIN is set), so only they or the administrator end a lock.
    // Absent from older students: not guarded.
    bool guarded = false;
    int restarts = 0;
    bool tamperResistant = false;

    bool operator==(const LockStatePayload&) const = default;

    // Locked, every display covered, input held and the escape keys off.
    bool isFullyInForce() const {
        return locked && screens > 0 && screensCovered >= screens && inputBlocked && escapeKeysOff;
    }

    boost::json::object toJSON() const;
    // The compact JSON text of toJSON(), in its field order.
    std::string encode() const;
    // None unless every field is present with its type; a reason is cut to 64 bytes.
    static std::optional<LockStatePayload> decode(std::string_view text);
};

} // namespace tevorin::protocol
