/*
 * Writes key actions and symbol interpretations into a device's XKB keymap. Each write sends one
 * checked request and keeps only its sequence number; finish() then collects the server's answer
 * to each queued request in order. Callers make any number of writeKey/writeInterpret calls, then
 * one finish().
 */
#include "platform_linux/XkbKeymapWriter.hpp"

#include "platform_linux/XcbReply.hpp"

// xcb's XKB header names a field "explicit", a keyword in C++.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
// The rename is undone right after the include, so the rest of the file sees the C++ keyword
// again.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#ifdef __clang__
#pragma clang diagnostic pop
#endif

#include <cstring>
#include <utility>

namespace tevorin::platform::linux_impl {

void XkbKeymapWriter::writeKey(const XkbKeymapActions& keymap, std::uint8_t key,
                               const std::vector<XkbEscapeRecord::Action>& actions) {
    auto count = static_cast<std::uint8_t>(actions.size());
    std::vector<xcb_xkb_action_t> wire(actions.size());
    // The records are copied byte for byte into the wire array; the copy is skipped when empty,
    // since data() of an empty vector may be null.
    if (!actions.empty()) std::memcpy(wire.data(), actions.data(), actions.size() * sizeof(XkbEscapeRecord::Action));
    xcb_xkb_set_map_values_t values{};
    values.actionsCount = &count;
    values.actions = wire.data();
    // Only the key-actions part is present, starting at `key` for one key with `count` actions in
    // total, so no other key is touched; a checked request keeps its error for xcb_request_check
    // instead of delivering it as an event.
    const auto cookie = xcb_xkb_set_map_aux_checked(connection_, keymap.device, XCB_XKB_MAP_PART_KEY_ACTIONS, 0,
                                                    keymap.minKey, keymap.maxKey, 0, 0, 0, 0, 0, key, 1, count, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &values);
    sequences_.push_back(cookie.sequence);
}

void XkbKeymapWriter::writeInterpret(std::uint16_t device, std::uint16_t index,
                                     const XkbEscapeRecord::Interpret& interpret) {
    xcb_xkb_sym_interpret_t wire;
    std::memcpy(&wire, interpret.data(), sizeof wire);
    // One interpretation at `index` (first index, one entry), with no recompute, no truncation and
    // no group maps.
    const auto cookie = xcb_xkb_set_compat_map_checked(connection_, device, 0, 0, 0, index, 1, &wire, nullptr);
    sequences_.push_back(cookie.sequence);
}

bool XkbKeymapWriter::finish() {
    bool accepted = true;
    // Every sequence is checked even after a refusal, so each answer is collected; the exchange
    // leaves the list empty for the next batch.
    for (const auto sequence : std::exchange(sequences_, {})) {
        auto error = xcbOwn(xcb_request_check(connection_, xcb_void_cookie_t{sequence}));
        accepted = accepted && !error;
    }
    // A broken connection also counts as not accepted.
    return accepted && xcb_connection_has_error(connection_) == 0;
}

} // namespace tevorin::platform::linux_impl
