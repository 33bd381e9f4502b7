#pragma once
// Exclusive hold of the local keyboard and pointer for the kiosk lock. On X11: an active keyboard
// and pointer grab of the root window. A session where no client may grab input (Wayland) fails
// every attempt.
// Thread-safety: every member on the main thread; events are emitted there too.
#include "util/Signal.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tevorin::platform {

// One input event seen while the grab is held.
struct InputEvent {
    enum class Kind : std::uint8_t { keyPress, keyRelease, pointer };
    Kind kind = Kind::pointer;
    // The physical key position (evdev code, e.g. KEY_U = 22), whatever the keyboard layout.
    std::uint32_t keyCode = 0;
    // Modifiers held when the event happened.
    bool super = false;
    bool shift = false;
};

class InputGrab {
public:
    virtual ~InputGrab() = default;
    // One attempt to take both the keyboard and the pointer; true only when both are held.
    virtual bool tryGrab() = 0;
    // Gives both back; harmless when not held.
    virtual void release() = 0;
    // Whether both are still held (a server or another client can break a grab).
    virtual bool isHeld() = 0;
    // Frees the input a menu or a drag of another client holds, the way screen lockers do: that
    // client's mapped override-redirect windows are unmapped so its grab ends (or is broken); the
    // next tryGrab() may then succeed. Quick; harmless when nothing is grabbed.
    virtual void takeOverGrabs() {}
    // False where no client can ever grab (a Wayland session, no display connection).
    virtual bool canEverGrab() const { return true; }
    // The display connection's descriptor (-1: none): the owner watches it and calls
    // processEvents() whenever it is readable and before its loop sleeps.
    virtual int fileDescriptor() const { return -1; }
    virtual void processEvents() {}
    // Why canEverGrab() is false, in the lock state's words; empty: the session allows no grab at
    // all (Wayland without a compositor lock).
    virtual std::string unavailableReason() const { return {}; }

    // Where the compositor holds the lock (GNOME Shell's extension on Wayland) it shows the
    // emergency panel itself: the hold stays while the panel is open, what is typed there arrives
    // through onPasswordEntered, and the verdict goes back through answerPassword().
    virtual bool showsOwnUnlockPanel() const { return false; }
    // How many displays the compositor's own cover is over, as last seen; none where the lock
    // windows are the cover.
    virtual std::optional<int> screensCovered() const { return std::nullopt; }
    virtual void answerPassword(bool /*right*/, const std::string& /*message*/) {}
    util::Signal<const std::string&> onPasswordEntered;

    // Every key and pointer event that arrives while held; none of them reaches another client.
    util::Signal<const InputEvent&> onEvent;
    // A keyboard or pointer was plugged in (or made) while held. It comes with the server's default
    // keymap, so the escape keys taken out of the others work on it.
    util::Signal<> onDevicesAdded;
};

} // namespace tevorin::platform
