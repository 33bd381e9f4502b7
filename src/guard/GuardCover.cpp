/*
 * Runs the guard's screen cover on one worker thread. show(), hide() and the destructor drive it
 * through wanted_, target_, hideAt_ and quitting_ under mutex_, and changed_ wakes the worker. For
 * each cover the worker connects to the target display with the session's cookie and maps one
 * override-redirect window per screen. Each tick it then raises those windows and tries the
 * keyboard and pointer grab again until it holds. It gives up the cover when it is no longer
 * wanted, when the target changed, when the hide deadline has passed or when the destructor asks,
 * and it disconnects so nothing holds the display between covers.
 */
#include "guard/GuardCover.hpp"

#include <X11/Xauth.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tevorin::guard {

namespace {

using Clock = std::chrono::steady_clock;

struct Screen {
    xcb_window_t root;
    xcb_window_t window;
};

// Fetches both replies before judging, so neither cookie is left pending; a null reply or any
// status other than success counts as not held, and the caller tries again on its next tick.
bool grabbed(xcb_connection_t* c, xcb_grab_keyboard_cookie_t keyboard, xcb_grab_pointer_cookie_t pointer) {
    std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&std::free)> k(xcb_grab_keyboard_reply(c, keyboard, nullptr),
                                                                       &std::free);
    std::unique_ptr<xcb_grab_pointer_reply_t, decltype(&std::free)> p(xcb_grab_pointer_reply(c, pointer, nullptr),
                                                                      &std::free);
    return k && p && k->status == XCB_GRAB_STATUS_SUCCESS && p->status == XCB_GRAB_STATUS_SUCCESS;
}

// The session's cookie read from its authority file, as the session's clients present it.
xcb_connection_t* connectTo(const GuardCover::Target& target) {
    if (!target.xauthority) return xcb_connect(target.display.c_str(), nullptr);
    // The display number comes from the name: ":1.0" gives "1", and ":0" has no dot, so npos lets
    // substr run to the end and gives "0".
    const auto colon = target.display.rfind(':');
    const std::string number =
        colon == std::string::npos ? "" : target.display.substr(colon + 1, target.display.find('.', colon) - colon - 1);
    std::string name, data;
    if (FILE* file = std::fopen(target.xauthority->c_str(), "rbe")) {
        while (Xauth* entry = XauReadAuth(file)) {
            const std::string entryName(entry->name, entry->name_length);
            const std::string entryNumber(entry->number, entry->number_length);
            // Only the first MIT-MAGIC-COOKIE-1 entry for this number is kept, or one with an
            // empty number, which fits any display; every entry is still disposed of.
            if (entryName == "MIT-MAGIC-COOKIE-1" && (entryNumber == number || entryNumber.empty()) && data.empty()) {
                name = entryName;
                data.assign(entry->data, entry->data_length);
            }
            XauDisposeAuth(entry);
        }
        std::fclose(file);
    }
    if (data.empty()) return xcb_connect(target.display.c_str(), nullptr);
    xcb_auth_info_t auth{static_cast<int>(name.size()), name.data(), static_cast<int>(data.size()), data.data()};
    return xcb_connect_to_display_with_auth_info(target.display.c_str(), &auth, nullptr);
}

} // namespace

GuardCover::~GuardCover() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
        wanted_ = false;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void GuardCover::show(Target target) {
    std::lock_guard lock(mutex_);
    // Another display: the running cover ends and the next one starts there.
    target_ = std::move(target);
    wanted_ = true;
    hideAt_.reset();
    // The worker starts on the first show() and lives until the destructor joins it.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_all();
}

void GuardCover::hide(double delaySeconds) {
    std::lock_guard lock(mutex_);
    // hide() with no cover wanted does nothing, so it cannot leave a deadline behind for a later
    // show(); show() clears any deadline anyway.
    if (!wanted_) return;
    hideAt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delaySeconds));
    changed_.notify_all();
}

// One thread for the guard's life: it waits until the cover is wanted, holds the screens while it
// is, and lets go of the display between covers.
void GuardCover::run() {
    const auto tick = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kTickSeconds));
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return wanted_ || quitting_; });
        if (quitting_) return;
        const Target target = target_;
        lock.unlock();
        xcb_connection_t* c = connectTo(target);
        // xcb_connect returns a connection in error rather than null, and that connection still
        // has to be disconnected.
        if (xcb_connection_has_error(c) != 0) {
            xcb_disconnect(c);
            log_("cannot cover the screens: no connection to " + target.display);
            lock.lock();
            // Tried again on the next show().
            wanted_ = false;
            continue;
        }
        std::vector<Screen> screens;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it)) {
            const xcb_window_t window = xcb_generate_id(c);
            // Values follow the mask's bit order: the background pixel, then override-redirect so
            // no window manager places or decorates the window.
            const std::uint32_t values[] = {kColour, 1};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, it.data->width_in_pixels,
                              it.data->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, it.data->root_visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_map_window(c, window);
            screens.push_back({it.data->root, window});
        }
        log_("the screens are covered until the student's lock is back");
        bool holding = false;
        lock.lock();
        // Checked once per kTickSeconds tick, or sooner when changed_ wakes the worker, so
        // hide(0.5) ends the cover between 0.5 s and about 0.55 s later.
        while (wanted_ && !quitting_ && target_ == target && !(hideAt_ && Clock::now() >= *hideAt_)) {
            lock.unlock();
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            // Restacked every tick, so a window that another client raises goes back under the
            // cover.
            for (const auto& screen : screens)
                xcb_configure_window(c, screen.window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            if (!holding && !screens.empty()) {
                const auto root = screens.front().root;
                holding = grabbed(
                    c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                    xcb_grab_pointer(c, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, screens.front().window,
                                     XCB_NONE, XCB_CURRENT_TIME));
            }
            xcb_flush(c);
            // Events are not wanted; drain what arrives so the queue stays empty.
            while (auto* event = xcb_poll_for_event(c))
                std::free(event);
            lock.lock();
            changed_.wait_for(lock, tick);
        }
        // Shown again for another display meanwhile: that cover follows at once.
        if (target_ == target) wanted_ = false;
        hideAt_.reset();
        lock.unlock();
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        for (const auto& screen : screens)
            xcb_destroy_window(c, screen.window);
        xcb_disconnect(c);
        log_("the screens are no longer covered");
        lock.lock();
    }
}

} // namespace tevorin::guard
