#pragma once
// The X server's input devices as XInput 2 lists them: masters, the slaves attached to them and
// floating slaves. Thread-safety: free functions; each call uses the connection it is given, from
// the one thread that owns that connection.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace tevorin::platform::linux_impl {

struct XInputDevice {
    enum class Kind : std::uint8_t { masterPointer, masterKeyboard, slavePointer, slaveKeyboard, floatingSlave };
    std::uint16_t id = 0;
    Kind kind = Kind::floatingSlave;
    // The paired master for a master, the master it hangs on for a slave, 0 when floating.
    std::uint16_t attachment = 0;
    std::string name;
    // It has a keymap of its own (any device with keys, whatever kind of master it hangs on).
    bool hasKeys = false;
    // What the server would take it for when attaching it: a pointer (buttons or axes) or a keyboard.
    bool pointerLike = false;

    bool isMaster() const { return kind == Kind::masterPointer || kind == Kind::masterKeyboard; }
};

// Announces XInput 2 to the server (required before any other XInput 2 request); false when the
// server has no XInput 2.
bool announceXInput2(xcb_connection_t* connection);
// Every device; none when the request failed.
std::optional<std::vector<XInputDevice>> queryInputDevices(xcb_connection_t* connection);

} // namespace tevorin::platform::linux_impl
