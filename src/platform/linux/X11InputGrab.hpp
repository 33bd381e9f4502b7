#pragma once
// The kiosk lock's input grab on X11: an active grab of the keyboard and the pointer on the root
// window, so every key and pointer event comes to this client and none reaches another. The grab
// fails in a Wayland session, where X clients may not take the input of the whole desktop.
// Thread-safety: main thread only. The owner watches fileDescriptor() and calls processEvents()
// whenever it is readable.
#include "platform/InputGrab.hpp"

#include <string>

struct xcb_connection_t;

namespace tevorin::platform::linux_impl {

class X11InputGrab final : public InputGrab {
public:
    // `display` empty: $DISPLAY. Without a connection every attempt fails.
    explicit X11InputGrab(const std::string& display = {});
    ~X11InputGrab() override;
    X11InputGrab(const X11InputGrab&) = delete;
    X11InputGrab& operator=(const X11InputGrab&) = delete;

    bool tryGrab() override;
    void release() override;
    // Asks the server by grabbing again: a grab this client holds is simply renewed, one that
    // another client took is refused.
    bool isHeld() override;

    // The connection's descriptor; -1 without a connection.
    int fileDescriptor() const;
    // Handles every event waiting on the connection: key and pointer events go to onEvent.
    void processEvents();

    // True when the desktop session is a Wayland one (grabs are then refused).
    static bool isWaylandSession();

private:
    bool grabBoth();

    xcb_connection_t* connection_ = nullptr;
    unsigned root_ = 0;
    bool held_ = false;
};

} // namespace tevorin::platform::linux_impl
