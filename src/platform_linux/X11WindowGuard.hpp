#pragma once
// The lock windows' guard on X11. Each held window is moved into its screen's Composite overlay
// window, which the server keeps above every ordinary and override-redirect window, so no other
// client can cover it by raising its own; and the guard's own connection watches each held window
// (StructureNotify, VisibilityChange) and puts it back the moment the server reports it unmapped,
// moved, resized, reparented or obscured. Without the Composite extension the windows stay where
// they are and are only re-asserted from the events.
// Thread-safety: main thread only. The owner watches fileDescriptor() and calls processEvents()
// whenever it is readable.
#include "platform/WindowGuard.hpp"

#include <cstdint>
#include <map>
#include <string>

struct xcb_connection_t;

namespace tevorin::platform::linux_impl {

class X11WindowGuard final : public WindowGuard {
public:
    // `display` empty: $DISPLAY. Without a connection nothing is held.
    explicit X11WindowGuard(const std::string& display = {});
    ~X11WindowGuard() override;
    X11WindowGuard(const X11WindowGuard&) = delete;
    X11WindowGuard& operator=(const X11WindowGuard&) = delete;

    void hold(std::uint64_t window, Area area) override;
    void releaseAll() override;
    int intactCount() const override;

    int fileDescriptor() const override;
    void processEvents() override;

private:
    struct Held {
        Area area;
        std::uint32_t overlay = 0; // the parent it must keep; 0: none (no Composite)
        std::uint32_t root = 0;
        bool mapped = true;
        bool placed = true;
    };
    void restack(std::uint32_t window);
    void place(std::uint32_t window, const Held& held);

    xcb_connection_t* connection_ = nullptr;
    bool composite_ = false;
    std::map<std::uint32_t, Held> held_;
    std::map<std::uint32_t, std::uint32_t> overlays_; // root -> its overlay window, while taken
};

} // namespace tevorin::platform::linux_impl
