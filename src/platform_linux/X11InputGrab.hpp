#pragma once
// The kiosk lock's input grab on X11: an active grab of the keyboard and the pointer on the root
// window, so every key and pointer event of the core devices comes to this client and none reaches
// another. While held, every other master device is folded into the core pair (see
// X11DeviceHierarchy), again whenever the hierarchy changes. A grab another client holds on a menu
// or drag window is ended by unmapping that window for a moment (takeOverGrabs()); a grab on a
// window that stays viewable (the root, a managed window) cannot be taken and is waited out. The
// grab fails in a Wayland session, where X clients may not take the input of the whole desktop.
// Thread-safety: main thread only. The owner watches fileDescriptor() and calls processEvents()
// whenever it is readable.
#include "platform/InputGrab.hpp"

#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace tevorin::platform::linux_impl {

class X11DeviceHierarchy;

class X11InputGrab final : public InputGrab {
public:
    // `display` empty: $DISPLAY. Without a connection every attempt fails.
    explicit X11InputGrab(const std::string& display = {});
    ~X11InputGrab() override;
    X11InputGrab(const X11InputGrab&) = delete;
    X11InputGrab& operator=(const X11InputGrab&) = delete;

    bool tryGrab() override;
    // Also brings the device hierarchy back when the grab was lost before.
    void release() override;
    // Asks the server by grabbing again: a grab this client holds is simply renewed, one that
    // another client took is refused. Events that arrived meanwhile are handled as processEvents()
    // does, so a device hierarchy changed since is folded again.
    bool isHeld() override;
    // Under a server grab, unmaps the mapped override-redirect top-level windows of other processes
    // on every screen, top first, one at a time until the grab could be taken, then maps them all
    // again: a menu's grab ends with its window, and the desktop looks as it did.
    void takeOverGrabs() override;
    bool canEverGrab() const override { return connection_ != nullptr; }

    int fileDescriptor() const override;
    // Key and pointer events go to onEvent; a changed device hierarchy is folded again while held.
    void processEvents() override;

    // True when the desktop session is a Wayland one (grabs are then refused).
    static bool isWaylandSession();

private:
    bool grabBoth();
    void ungrabBoth();
    std::vector<std::uint32_t> foreignMenuWindows();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::vector<std::uint32_t> roots_;
    std::unique_ptr<X11DeviceHierarchy> hierarchy_;
    bool hasClientIds_ = false;
    bool held_ = false;
};

} // namespace tevorin::platform::linux_impl
