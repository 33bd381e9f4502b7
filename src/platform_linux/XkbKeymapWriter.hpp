#pragma once
// Writes key actions and symbol interpretations into a keyboard device's loaded XKB keymap, one key
// or one interpretation per request: a write to a master keyboard also reaches its slaves, and one
// to the slave the master heard from last, the master, so a wider write would change keys nobody
// meant to.
// Thread-safety: one thread, the one that owns the connection.
#include "platform_linux/XkbKeymapActions.hpp"

#include <vector>

struct xcb_connection_t;

namespace tevorin::platform::linux_impl {

class XkbKeymapWriter {
public:
    explicit XkbKeymapWriter(xcb_connection_t* connection) : connection_(connection) {}
    // `actions` must be empty or as many as the key has symbols (the server checks).
    void writeKey(const XkbKeymapActions& keymap, std::uint8_t key,
                  const std::vector<XkbEscapeRecord::Action>& actions);
    void writeInterpret(std::uint16_t device, std::uint16_t index, const XkbEscapeRecord::Interpret& interpret);
    // Waits for the server's answers to every write; false when any was refused.
    bool finish();

private:
    xcb_connection_t* connection_;
    std::vector<unsigned> sequences_;
};

} // namespace tevorin::platform::linux_impl
