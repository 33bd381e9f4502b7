/*
 * Keeps the lock windows on screen through a connection of its own to the X server. hold() finds
 * each window's root and, when the server has Composite 0.3 or later, moves the window into that
 * root's overlay window; it then subscribes to the window's structure and visibility events and
 * maps and raises it at its area. processEvents() drains the event queue, repairs whatever was
 * unmapped, moved, resized, reparented away or obscured, and emits onRestored at most once per
 * call when a held window's state changed. held_ and overlays_ are shared by these calls, and the
 * owner must call releaseAll() before tearing the windows down; the destructor calls it too.
 */
#include "platform_linux/X11WindowGuard.hpp"

#include "platform_linux/XcbReply.hpp"

#include <xcb/composite.h>
#include <xcb/xcb.h>

namespace tevorin::platform::linux_impl {

namespace {

// StructureNotify brings map, unmap, configure, reparent and destroy events; VisibilityChange
// brings the obscuring reports.
constexpr std::uint32_t kWatched = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_VISIBILITY_CHANGE;

} // namespace

X11WindowGuard::X11WindowGuard(const std::string& display) {
    // xcb_connect hands back a connection object even on failure, and it must still be freed with
    // xcb_disconnect; connection_ then stays null, so hold, releaseAll and processEvents return at
    // once and fileDescriptor() gives -1.
    xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return;
    }
    connection_ = connection;
    // The overlay window came with Composite 0.3.
    const auto* extension = xcb_get_extension_data(connection_, &xcb_composite_id);
    if (extension == nullptr || extension->present == 0) return;
    // Asks for 0.4 and accepts any server answer of 0.3 or later; no reply leaves composite_
    // false, so windows are only re-asserted from events.
    XcbReply<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(connection_, xcb_composite_query_version(connection_, 0, 4), nullptr));
    composite_ = version && (version->major_version > 0 || version->minor_version >= 3);
}

X11WindowGuard::~X11WindowGuard() {
    if (!connection_) return;
    releaseAll();
    xcb_disconnect(connection_);
}

void X11WindowGuard::hold(std::uint64_t nativeWindow, Area area) {
    if (!connection_) return;
    const auto window = static_cast<std::uint32_t>(nativeWindow);
    // The tree query supplies the window's root; if it fails, for example because the window no
    // longer exists, nothing is held.
    XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
    if (!tree) return;
    Held held;
    held.area = area;
    held.root = tree->root;
    if (composite_) {
        // Each root's overlay is taken once and cached in overlays_, matching the single release
        // per root in releaseAll(); if the request fails, held.overlay stays 0 and this window is
        // guarded without it.
        auto overlay = overlays_.find(held.root);
        if (overlay == overlays_.end()) {
            XcbReply<xcb_composite_get_overlay_window_reply_t> reply(xcb_composite_get_overlay_window_reply(
                connection_, xcb_composite_get_overlay_window(connection_, held.root), nullptr));
            if (reply) overlay = overlays_.emplace(held.root, reply->overlay_win).first;
        }
        if (overlay != overlays_.end()) held.overlay = overlay->second;
    }
    // Events are selected before the reparent, configure and map requests, so the guard sees its
    // own changes too: their ReparentNotify names the overlay and is ignored, and their
    // ConfigureNotify matches the area.
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &kWatched);
    // Holding a window again replaces its area and resets mapped and placed to true.
    held_[window] = held;
    if (held.overlay != 0) xcb_reparent_window(connection_, window, held.overlay, area.x, area.y);
    place(window, held);
    xcb_map_window(connection_, window);
    // xcb only queues these requests until the flush.
    xcb_flush(connection_);
}

void X11WindowGuard::place(std::uint32_t window, const Held& held) {
    // The values must follow the mask bits in ascending order, as X requires: x, y, width, height,
    // then stack mode.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(held.area.x), static_cast<std::uint32_t>(held.area.y),
                                    static_cast<std::uint32_t>(held.area.width),
                                    static_cast<std::uint32_t>(held.area.height), XCB_STACK_MODE_ABOVE};
    xcb_configure_window(connection_, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         values);
}

void X11WindowGuard::restack(std::uint32_t window) {
    // A raise with no sibling puts the window on top of its parent's stack, which is the overlay's
    // stack when it is held there.
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
}

void X11WindowGuard::releaseAll() {
    if (!connection_) return;
    // Unwatched first: the owner is about to unmap and destroy them, which must not be undone.
    const std::uint32_t none = 0;
    for (const auto& [window, held] : held_)
        xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &none);
    // Emptied now so events still queued for these windows find nothing to repair.
    held_.clear();
    // The overlay goes away with the last client that took it: the desktop is seen again.
    for (const auto& [root, overlay] : overlays_)
        xcb_composite_release_overlay_window(connection_, root);
    overlays_.clear();
    xcb_flush(connection_);
}

// A window counts while the last events showed it both mapped and at its area; destroyed windows
// have left held_ and are not counted.
int X11WindowGuard::intactCount() const {
    int intact = 0;
    for (const auto& [window, held] : held_)
        intact += held.mapped && held.placed ? 1 : 0;
    return intact;
}

// -1 when not connected, so the owner has nothing to watch.
int X11WindowGuard::fileDescriptor() const {
    return connection_ ? xcb_get_file_descriptor(connection_) : -1;
}

// Each disturbance is undone as soon as the server reports it, not at the next timer.
void X11WindowGuard::processEvents() {
    if (!connection_) return;
    bool changed = false;
    // Drains only the events already received, without blocking; XcbReply frees each one.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
        XcbReply<xcb_generic_event_t> event(raw);
        // The top bit marks events another client sent with SendEvent; masking it handles those
        // like the server's own.
        switch (event->response_type & 0x7F) {
        case XCB_UNMAP_NOTIFY: {
            const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get());
            auto it = held_.find(unmap->window);
            if (it == held_.end()) break;
            // Stays false until the MapNotify for this remap arrives, so intactCount() is lower in
            // between.
            it->second.mapped = false;
            xcb_map_window(connection_, unmap->window);
            restack(unmap->window);
            changed = true;
            break;
        }
        case XCB_MAP_NOTIFY: {
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
            // Only a return from unmapped counts as a change; the map sent by hold() arrives with
            // mapped already true.
            if (auto it = held_.find(map->window); it != held_.end() && !it->second.mapped) {
                it->second.mapped = true;
                changed = true;
            }
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
            auto it = held_.find(configure->window);
            if (it == held_.end()) break;
            const auto& area = it->second.area;
            // Only geometry is compared, so a stacking-only change at the right area still counts
            // as placed. After a move to some other x, place() is sent and placed stays false
            // until the repair's own notify reports area.x again.
            const bool placed = configure->x == area.x && configure->y == area.y && configure->width == area.width &&
                                configure->height == area.height;
            if (!placed) place(configure->window, it->second);
            if (placed != it->second.placed) changed = true;
            it->second.placed = placed;
            break;
        }
        case XCB_REPARENT_NOTIFY: {
            const auto* reparent = reinterpret_cast<const xcb_reparent_notify_event_t*>(event.get());
            auto it = held_.find(reparent->window);
            // Skipped without an overlay, and when the new parent is the overlay, which covers the
            // guard's own reparent from hold().
            if (it == held_.end() || it->second.overlay == 0 || reparent->parent == it->second.overlay) break;
            xcb_reparent_window(connection_, reparent->window, it->second.overlay, it->second.area.x,
                                it->second.area.y);
            place(reparent->window, it->second);
            // Reparenting a mapped window unmaps it first, so it is mapped again here.
            xcb_map_window(connection_, reparent->window);
            changed = true;
            break;
        }
        case XCB_VISIBILITY_NOTIFY: {
            const auto* visibility = reinterpret_cast<const xcb_visibility_notify_event_t*>(event.get());
            // Raised when partly or fully obscured; this is not reported as a change, since mapped
            // and placed do not move.
            if (held_.contains(visibility->window) && visibility->state != XCB_VISIBILITY_UNOBSCURED)
                restack(visibility->window);
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            const auto* destroy = reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get());
            // A destroyed window cannot be repaired, so it is dropped, which lowers intactCount()
            // and is reported.
            if (held_.erase(destroy->window) > 0) changed = true;
            break;
        }
        default:
            break;
        }
    }
    // Sends the repair requests queued in the loop.
    xcb_flush(connection_);
    if (changed) onRestored.emit();
}

} // namespace tevorin::platform::linux_impl
