/*
 * Takes an active keyboard and pointer grab on an X root window through xcb. The constructor
 * connects, unless a Wayland session is detected, and picks the root of the screen the display
 * name selects; without a connection every grab fails. tryGrab takes both grabs or neither. isHeld
 * renews the grab to learn whether it still stands. processEvents drains queued events and emits
 * key events as evdev codes with Super and Shift, and all pointer events as one kind. The
 * destructor releases the grab before disconnecting.
 */
#include "platform/linux/X11InputGrab.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace tevorin::platform::linux_impl {

namespace {

// X key codes are evdev codes shifted by 8 (the xkb "evdev" keycodes every current server uses).
constexpr unsigned kEvdevOffset = 8;
// Pointer events reported during the grab; processEvents folds all three into
// InputEvent::Kind::pointer.
constexpr std::uint16_t kPointerEvents =
    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;

// xcb replies and events are malloc'd, so Reply frees them with std::free.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T> using Reply = std::unique_ptr<T, FreeReply>;

} // namespace

X11InputGrab::X11InputGrab(const std::string& display) {
    if (isWaylandSession()) return;
    int screenNumber = 0;
    // An empty name passes null so xcb reads $DISPLAY. screenNumber receives the screen part of
    // the name, e.g. 1 for ":0.1".
    xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    // xcb_connect returns a connection object even on failure, and that object must still be
    // disconnected.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // If the iterator runs out before screenNumber steps, that screen does not exist and rem ends
    // at 0.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return;
    }
    connection_ = connection;
    root_ = screens.data->root;
}

X11InputGrab::~X11InputGrab() {
    if (!connection_) return;
    release();
    xcb_disconnect(connection_);
}

bool X11InputGrab::isWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    // Either sign suffices: XDG_SESSION_TYPE=wayland, or a non-empty WAYLAND_DISPLAY even when the
    // type is unset.
    return (type != nullptr && std::string_view(type) == "wayland") ||
           (waylandDisplay != nullptr && *waylandDisplay != '\0');
}

bool X11InputGrab::grabBoth() {
    if (!connection_) return false;
    // Both requests go out before either reply is awaited, so the pair costs one round trip.
    auto keyboardCookie =
        xcb_grab_keyboard(connection_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    auto pointerCookie = xcb_grab_pointer(connection_, 0, root_, kPointerEvents, XCB_GRAB_MODE_ASYNC,
                                          XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
    // A null reply, from an error or a lost connection, counts as not held.
    Reply<xcb_grab_keyboard_reply_t> keyboard(xcb_grab_keyboard_reply(connection_, keyboardCookie, nullptr));
    Reply<xcb_grab_pointer_reply_t> pointer(xcb_grab_pointer_reply(connection_, pointerCookie, nullptr));
    const bool keyboardHeld = keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS;
    const bool pointerHeld = pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS;
    if (keyboardHeld && pointerHeld) return true;
    // Half a grab blocks the user without locking anything: give back what was taken.
    if (keyboardHeld) xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
    if (pointerHeld) xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
    // Ungrab requests have no reply; without the flush they would stay in xcb's output buffer.
    xcb_flush(connection_);
    return false;
}

bool X11InputGrab::tryGrab() {
    held_ = grabBoth();
    return held_;
}

bool X11InputGrab::isHeld() {
    if (!held_) return false;
    // If another client took the input, the renewal is refused and held_ turns false, so release()
    // then sends nothing.
    held_ = grabBoth();
    return held_;
}

void X11InputGrab::release() {
    if (!connection_ || !held_) return;
    xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
    xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    held_ = false;
}

int X11InputGrab::fileDescriptor() const {
    return connection_ ? xcb_get_file_descriptor(connection_) : -1;
}

void X11InputGrab::processEvents() {
    if (!connection_) return;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
        Reply<xcb_generic_event_t> event(raw);
        // The high bit marks events sent by another client through SendEvent; masking it handles
        // them like server events.
        const auto type = event->response_type & 0x7F;
        InputEvent input;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
            input.kind = type == XCB_KEY_PRESS ? InputEvent::Kind::keyPress : InputEvent::Kind::keyRelease;
            // Codes below the offset give 0 instead of wrapping around; X code 9 becomes evdev 1.
            input.keyCode = key->detail >= kEvdevOffset ? key->detail - kEvdevOffset : 0;
            input.super = (key->state & XCB_MOD_MASK_4) != 0;
            // X reports the modifier state from before the event, so pressing Shift itself reports
            // shift false.
            input.shift = (key->state & XCB_MOD_MASK_SHIFT) != 0;
        } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE || type == XCB_MOTION_NOTIFY) {
            input.kind = InputEvent::Kind::pointer;
        } else {
            // Everything else, including error responses, is freed and dropped.
            continue;
        }
        onEvent.emit(input);
    }
}

} // namespace tevorin::platform::linux_impl
