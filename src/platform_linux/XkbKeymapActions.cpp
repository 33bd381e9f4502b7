/*
 * Reads each keyboard device's key actions and symbol interpretations from the keymap the X server
 * has loaded, over xcb's XKB protocol, and copies them into plain XkbKeymapActions values in
 * XkbEscapeRecord's byte formats. announceXkb() negotiates the extension, which XKB requires
 * before any other XKB request on the connection. readKeymapActions() then sends a map and a
 * compat-map request for every device before collecting any reply, and unpack() slices each pair
 * of replies. hasEscapeActions() tells whether a keymap still carries anything neutralized() would
 * change.
 */
#include "platform_linux/XkbKeymapActions.hpp"

#include "platform_linux/XcbReply.hpp"

// xcb's XKB header names a field "explicit", a keyword in C++.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
// Renames the field to explicit_ only while the header is read.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#ifdef __clang__
#pragma clang diagnostic pop
#endif

#include <cstring>

namespace tevorin::platform::linux_impl {

namespace {

std::optional<XkbKeymapActions> unpack(std::uint16_t device, const xcb_xkb_get_map_reply_t* map,
                                       const xcb_xkb_get_compat_map_reply_t* compat) {
    // A missing reply for either part makes the whole device none.
    if (!map || !compat) return std::nullopt;
    XkbKeymapActions keymap;
    keymap.device = device;
    keymap.minKey = map->minKeyCode;
    keymap.maxKey = map->maxKeyCode;
    xcb_xkb_get_map_map_t parts{};
    // Locates the variable-length parts of the reply; only acts_rtrn_count and acts_rtrn_acts are
    // used.
    xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(map), map->nTypes, map->nKeySyms, map->nKeyActions,
                               map->totalActions, map->totalKeyBehaviors, map->virtualMods, map->totalKeyExplicit,
                               map->totalModMapKeys, map->totalVModMapKeys, map->present, &parts);
    std::size_t next = 0;
    // acts_rtrn_count holds one count per key from firstKeyAction, and acts_rtrn_acts holds all
    // their actions back to back: counts 2, 0, 1 give key first+0 actions 0 and 1, and key first+2
    // action 2.
    for (unsigned i = 0; i < map->nKeyActions; ++i) {
        const unsigned count = parts.acts_rtrn_count[i];
        if (count == 0) continue;
        // A count running past totalActions marks a malformed reply; the device is dropped so
        // nothing is read out of bounds.
        if (next + count > map->totalActions) return std::nullopt;
        // Keys without actions get no entry, so actionsOf() returns an empty list for them.
        auto& actions = keymap.keys[static_cast<std::uint8_t>(map->firstKeyAction + i)];
        actions.resize(count);
        std::memcpy(actions.data(), parts.acts_rtrn_acts + next, count * sizeof(XkbEscapeRecord::Action));
        next += count;
    }
    const auto* interprets = xcb_xkb_get_compat_map_si_rtrn(compat);
    const int interpretCount = xcb_xkb_get_compat_map_si_rtrn_length(compat);
    // Kept in server order, one 16-byte entry each.
    keymap.interprets.resize(static_cast<std::size_t>(interpretCount));
    if (interpretCount > 0)
        std::memcpy(keymap.interprets.data(), interprets,
                    keymap.interprets.size() * sizeof(XkbEscapeRecord::Interpret));
    return keymap;
}

} // namespace

// These make the byte copies above match the wire structures exactly.
static_assert(sizeof(xcb_xkb_action_t) == sizeof(XkbEscapeRecord::Action));
static_assert(sizeof(xcb_xkb_sym_interpret_t) == sizeof(XkbEscapeRecord::Interpret));

const std::vector<XkbEscapeRecord::Action>& XkbKeymapActions::actionsOf(std::uint8_t key) const {
    // A static empty list, so the returned reference stays valid for keys with no actions.
    static const std::vector<XkbEscapeRecord::Action> kNone;
    const auto it = keys.find(key);
    return it == keys.end() ? kNone : it->second;
}

bool XkbKeymapActions::hasEscapeActions() const {
    for (const auto& [key, actions] : keys) {
        for (const auto& action : actions) {
            if (XkbEscapeRecord::isEscapeAction(action)) return true;
        }
    }
    for (const auto& interpret : interprets) {
        // Compared through neutralized(), so refused interpretations, which it leaves unchanged,
        // do not count.
        if (XkbEscapeRecord::neutralized(interpret) != interpret) return true;
    }
    return false;
}

bool announceXkb(xcb_connection_t* connection) {
    auto reply = xcbOwn(xcb_xkb_use_extension_reply(
        connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    // False both when the server declines and when no reply comes.
    return reply && reply->supported;
}

std::vector<std::optional<XkbKeymapActions>> readKeymapActions(xcb_connection_t* connection,
                                                               const std::vector<std::uint16_t>& devices) {
    // All requests are sent before any reply is awaited, so the whole read costs one round trip
    // instead of two per device.
    std::vector<std::pair<xcb_xkb_get_map_cookie_t, xcb_xkb_get_compat_map_cookie_t>> cookies;
    for (const auto device : devices) {
        // The full KEY_ACTIONS part asks for every key's actions whatever the ranges, and the 1 in
        // the compat request asks for every interpretation.
        cookies.emplace_back(xcb_xkb_get_map(connection, device, XCB_XKB_MAP_PART_KEY_ACTIONS, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 0, 0),
                             xcb_xkb_get_compat_map(connection, device, 0, 1, 0, 0));
    }
    std::vector<std::optional<XkbKeymapActions>> keymaps;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        auto map = xcbOwn(xcb_xkb_get_map_reply(connection, cookies[i].first, nullptr));
        auto compat = xcbOwn(xcb_xkb_get_compat_map_reply(connection, cookies[i].second, nullptr));
        // One entry per device, in the order given; none where that device's keymap could not be
        // read.
        keymaps.push_back(unpack(devices[i], map.get(), compat.get()));
    }
    return keymaps;
}

} // namespace tevorin::platform::linux_impl
