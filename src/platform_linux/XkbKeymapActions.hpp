#pragma once
// The parts of a keyboard device's loaded XKB keymap that hold actions, as XKB requests read them:
// the actions of each key and the symbol interpretations (which give a key its actions when its
// symbols change). XkbKeymapWriter writes them back.
// Thread-safety: a plain value, and a free function that uses the connection it is given from the
// one thread that owns it.
#include "platform_linux/XkbEscapeRecord.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace tevorin::platform::linux_impl {

struct XkbKeymapActions {
    std::uint16_t device = 0;
    std::uint8_t minKey = 0;
    std::uint8_t maxKey = 0;
    // Keys without actions are absent.
    std::map<std::uint8_t, std::vector<XkbEscapeRecord::Action>> keys;
    std::vector<XkbEscapeRecord::Interpret> interprets;

    const std::vector<XkbEscapeRecord::Action>& actionsOf(std::uint8_t key) const;
    // Whether any key or interpretation still holds an escape action the server would act on.
    bool hasEscapeActions() const;
};

// Tells the server this client speaks XKB (required before any other XKB request).
bool announceXkb(xcb_connection_t* connection);
// Reads every device in one pipelined batch; an entry is none when its device could not be read.
std::vector<std::optional<XkbKeymapActions>> readKeymapActions(xcb_connection_t* connection,
                                                               const std::vector<std::uint16_t>& devices);

} // namespace tevorin::platform::linux_impl
