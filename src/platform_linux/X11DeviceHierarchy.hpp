#pragma once
// Every keyboard and pointer under the core master pair while the lock holds the input. A second
// master (`xinput create-master`) has a focus of its own and types into other clients whatever the
// core grab holds; a floating slave delivers to any client that selects its events. So while
// folded, every slave hangs on the core pair and no other master exists. unfold() brings back the
// masters (by name, with their slaves) and the floating slaves as fold() first found them; masters
// created while folded are removed and not brought back.
// Thread-safety: the thread that owns the connection (the main thread); every call is a quick
// round-trip plus requests that are not waited for.
#include "platform_linux/X11InputDevices.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::platform::linux_impl {

class X11DeviceHierarchy {
public:
    // `connection` must outlive this object. Selects hierarchy events on `root`; without XInput 2
    // every call does nothing.
    X11DeviceHierarchy(xcb_connection_t* connection, std::uint32_t root);

    bool available() const { return available_; }
    // Remembers the hierarchy (only when nothing is remembered yet) and folds it under the core pair.
    void fold();
    // Brings back what fold() remembered and forgets it; harmless when nothing is remembered.
    void unfold();
    bool isFolded() const { return remembered_.has_value(); }
    // A device was added, removed, attached or detached: a folded hierarchy needs fold() again.
    bool isHierarchyEvent(const xcb_generic_event_t& event) const;
    // For a hierarchy event: whether it announces a new device (plugged in or made).
    static bool addsDevices(const xcb_generic_event_t& event);

private:
    struct RememberedSlave {
        std::uint16_t id = 0;
        std::string name;
        bool pointer = false;
        std::string masterName; // its master's name without " pointer"/" keyboard"; empty: floating
    };
    struct Remembered {
        std::vector<std::string> masterNames; // as given to XIAddMaster
        std::vector<RememberedSlave> slaves;  // the ones not on the core pair
    };

    static Remembered remember(const std::vector<XInputDevice>& devices, std::uint16_t corePointer);

    xcb_connection_t* connection_;
    bool available_ = false;
    std::uint8_t xiOpcode_ = 0;
    std::optional<Remembered> remembered_;
};

} // namespace tevorin::platform::linux_impl
