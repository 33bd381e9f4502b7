#include "platform_linux/X11InputGrab.hpp"

#include "platform_linux/X11DeviceHierarchy.hpp"
#include "platform_linux/XcbReply.hpp"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace tevorin::platform::linux_impl {

namespace {

// X key codes are evdev codes shifted by 8 (the xkb "evdev" keycodes every current server uses).
constexpr unsigned kEvdevOffset = 8;
constexpr std::uint16_t kPointerEvents =
    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;

// The process that owns a window, as the server knows it from the connection (a window property
// would be the owner's word); none for a remote client or without the X-Resource extension.
std::vector<std::optional<std::uint32_t>> owningProcesses(xcb_connection_t* connection,
                                                          const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_res_query_client_ids_cookie_t> cookies;
    for (const auto window : windows) {
        const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        cookies.push_back(xcb_res_query_client_ids(connection, 1, &spec));
    }
    std::vector<std::optional<std::uint32_t>> owners;
    for (const auto cookie : cookies) {
        auto reply = xcbOwn(xcb_res_query_client_ids_reply(connection, cookie, nullptr));
        std::optional<std::uint32_t> pid;
        if (!reply) {
            owners.push_back(pid);
            continue;
        }
        for (auto id = xcb_res_query_client_ids_ids_iterator(reply.get()); id.rem > 0;
             xcb_res_client_id_value_next(&id)) {
            if ((id.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
                xcb_res_client_id_value_value_length(id.data) == 1)
                pid = *xcb_res_client_id_value_value(id.data);
        }
        owners.push_back(pid);
    }
    return owners;
}

} // namespace

X11InputGrab::X11InputGrab(const std::string& display) {
    if (isWaylandSession()) return;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return;
    }
    int index = 0;
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection)); screens.rem > 0;
         xcb_screen_next(&screens), ++index) {
        roots_.push_back(screens.data->root);
        if (index == screenNumber) root_ = screens.data->root;
    }
    if (root_ == 0) {
        xcb_disconnect(connection);
        roots_.clear();
        return;
    }
    connection_ = connection;
    hierarchy_ = std::make_unique<X11DeviceHierarchy>(connection_, root_);
    const auto* resources = xcb_get_extension_data(connection_, &xcb_res_id);
    if (resources && resources->present) {
        auto version =
            xcbOwn(xcb_res_query_version_reply(connection_, xcb_res_query_version(connection_, 1, 2), nullptr));
        hasClientIds_ =
            version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }
}

X11InputGrab::~X11InputGrab() {
    if (!connection_) return;
    release();
    hierarchy_.reset();
    xcb_disconnect(connection_);
}

bool X11InputGrab::isWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    return (type != nullptr && std::string_view(type) == "wayland") ||
           (waylandDisplay != nullptr && *waylandDisplay != '\0');
}

bool X11InputGrab::grabBoth() {
    if (!connection_) return false;
    auto keyboardCookie =
        xcb_grab_keyboard(connection_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    auto pointerCookie = xcb_grab_pointer(connection_, 0, root_, kPointerEvents, XCB_GRAB_MODE_ASYNC,
                                          XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
    auto keyboard = xcbOwn(xcb_grab_keyboard_reply(connection_, keyboardCookie, nullptr));
    auto pointer = xcbOwn(xcb_grab_pointer_reply(connection_, pointerCookie, nullptr));
    const bool keyboardHeld = keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS;
    const bool pointerHeld = pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS;
    if (keyboardHeld && pointerHeld) return true;
    // Half a grab blocks the user without locking anything: give back what was taken.
    if (keyboardHeld) xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
    if (pointerHeld) xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    return false;
}

void X11InputGrab::ungrabBoth() {
    xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
    xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
    xcb_flush(connection_);
}

bool X11InputGrab::tryGrab() {
    held_ = grabBoth();
    if (held_) hierarchy_->fold();
    return held_;
}

bool X11InputGrab::isHeld() {
    if (!held_) return false;
    held_ = grabBoth();
    // The round-trip read every event sent before the reply; a hierarchy change among them is
    // answered now, not at the next wake-up of the event loop.
    processEvents();
    return held_;
}

void X11InputGrab::release() {
    if (!connection_) return;
    if (held_) ungrabBoth();
    held_ = false;
    hierarchy_->unfold();
}

std::vector<std::uint32_t> X11InputGrab::foreignMenuWindows() {
    std::vector<xcb_window_t> windows;
    for (const auto root : roots_) {
        auto tree = xcbOwn(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr));
        if (!tree) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_window_attributes_cookie_t> cookies;
        for (int i = 0; i < count; ++i)
            cookies.push_back(xcb_get_window_attributes(connection_, children[i]));
        // Children come bottom first; the topmost menu is the likeliest holder.
        for (int i = count - 1; i >= 0; --i) {
            auto attributes = xcbOwn(xcb_get_window_attributes_reply(connection_, cookies[i], nullptr));
            if (attributes && attributes->override_redirect && attributes->map_state != XCB_MAP_STATE_UNMAPPED)
                windows.push_back(children[i]);
        }
    }
    if (!hasClientIds_) return windows;
    // Our own lock windows hold no grab, and unmapping them would let the desktop show through.
    const auto owners = owningProcesses(connection_, windows);
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<xcb_window_t> foreign;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (owners[i] != self) foreign.push_back(windows[i]);
    }
    return foreign;
}

void X11InputGrab::takeOverGrabs() {
    if (!connection_) return;
    // Nobody sees the windows go and come back, and no client acts in between.
    xcb_grab_server(connection_);
    const auto windows = foreignMenuWindows();
    std::size_t unmapped = 0;
    bool freed = false;
    while (!freed && unmapped < windows.size()) {
        xcb_unmap_window(connection_, windows[unmapped++]);
        freed = grabBoth();
    }
    // The caller's next tryGrab() takes the input; holding it here would outlive a caller that
    // stopped trying meanwhile.
    if (freed && !held_) ungrabBoth();
    for (std::size_t i = 0; i < unmapped; ++i)
        xcb_map_window(connection_, windows[i]);
    xcb_ungrab_server(connection_);
    xcb_flush(connection_);
}

int X11InputGrab::fileDescriptor() const {
    return connection_ ? xcb_get_file_descriptor(connection_) : -1;
}

void X11InputGrab::processEvents() {
    if (!connection_) return;
    bool hierarchyChanged = false;
    bool devicesAdded = false;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
        XcbReply<xcb_generic_event_t> event(raw);
        const auto type = event->response_type & 0x7F;
        InputEvent input;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
            input.kind = type == XCB_KEY_PRESS ? InputEvent::Kind::keyPress : InputEvent::Kind::keyRelease;
            input.keyCode = key->detail >= kEvdevOffset ? key->detail - kEvdevOffset : 0;
            input.super = (key->state & XCB_MOD_MASK_4) != 0;
            input.shift = (key->state & XCB_MOD_MASK_SHIFT) != 0;
        } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE || type == XCB_MOTION_NOTIFY) {
            input.kind = InputEvent::Kind::pointer;
        } else {
            if (hierarchy_->isHierarchyEvent(*event)) {
                hierarchyChanged = true;
                devicesAdded = devicesAdded || X11DeviceHierarchy::addsDevices(*event);
            }
            continue;
        }
        onEvent.emit(input);
    }
    // Our own changes come back as events too; the fold after them finds nothing to do.
    if (hierarchyChanged && held_) hierarchy_->fold();
    if (devicesAdded && held_) onDevicesAdded.emit();
}

} // namespace tevorin::platform::linux_impl
