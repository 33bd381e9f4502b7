// The lock's grab against a client that already holds the input, on a private Xvfb with two
// screens: a menu open on either screen is taken over; a plain grab of the root window is not
// (nothing of that client can be unmapped) and is waited out.
#include "platform_linux/X11InputGrab.hpp"

#include "display/RequireTool.hpp"
#include "support/ChildProcess.hpp"
#include "support/PrivateXServer.hpp"
#include "support/X11Tools.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <thread>

namespace tevorin::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::PrivateXServer;
using test_support::X11Tools;

class X11GrabTakeover : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_SESSION_TYPE");
        TEVORIN_REQUIRE(server_.running(), "Xvfb could not be started");
    }

    // The holder on `screen`, once it says it holds the input; its window id in `window`.
    std::unique_ptr<ChildProcess> startHolder(const std::string& mode, int screen, const std::string& seconds,
                                              std::string& window) {
        auto holder = std::make_unique<ChildProcess>(
            std::vector<std::string>{TEVORIN_GRAB_HOLDER, mode, seconds},
            std::vector<std::string>{"DISPLAY=" + server_.display() + "." + std::to_string(screen)});
        const auto line = holder->readLine(10s);
        EXPECT_TRUE(line && line->rfind("grabbed ", 0) == 0) << "the holder did not grab";
        window = line ? line->substr(8) : "";
        return holder;
    }

    static bool grabWithin(X11InputGrab& grab, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!grab.tryGrab()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    PrivateXServer server_{{"640x480x24", "640x480x24"}};
};

// An override-redirect window of this process, like the lock's own windows, mapped above
// everything on screen 0; it reports being unmapped.
class OwnWindow {
public:
    explicit OwnWindow(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window_);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    ~OwnWindow() { xcb_disconnect(connection_); }
    bool wasUnmapped() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        bool unmapped = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            unmapped = unmapped || (event->response_type & 0x7f) == XCB_UNMAP_NOTIFY;
            std::free(event);
        }
        return unmapped;
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
};

TEST_F(X11GrabTakeover, AMenuHoldingTheInputOnEitherScreenIsTakenOverAndStaysOnTheScreen) {
    for (const int screen : {0, 1}) {
        SCOPED_TRACE("menu on screen " + std::to_string(screen));
        std::string window;
        auto menu = startHolder("menu", screen, "60", window);
        OwnWindow own(server_.display());
        ASSERT_FALSE(own.wasUnmapped());
        X11InputGrab grab(server_.display());
        ASSERT_FALSE(grab.tryGrab()) << "the menu holds the input";

        grab.takeOverGrabs();
        EXPECT_FALSE(own.wasUnmapped()) << "a window of the lock's own process was unmapped";
        X11InputGrab other(server_.display());
        EXPECT_TRUE(other.tryGrab()) << "free after the takeover, and not kept by it";
        other.release();
        EXPECT_TRUE(grabWithin(grab, 1000ms)) << "the lock's grab after the takeover";
        EXPECT_FALSE(other.tryGrab()) << "the lock holds the input now";
        const auto [status, info] = X11Tools(server_.display())
                                        .run({"/usr/bin/xwininfo", "-display",
                                              server_.display() + "." + std::to_string(screen), "-id", window});
        EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << "the menu window is mapped again: " << info;
        grab.release();
    }
}

// What a takeover cannot do: a grab on the root window has no window to unmap; it ends only when
// its client lets go (or the lock keeps retrying until then).
TEST_F(X11GrabTakeover, APlainRootGrabIsNotTakenOverButWaitedOut) {
    std::string window;
    auto holder = startHolder("root", 1, "3", window);
    X11InputGrab grab(server_.display());
    EXPECT_FALSE(grab.tryGrab());
    grab.takeOverGrabs();
    EXPECT_FALSE(grab.tryGrab()) << "the holder keeps the pointer: nothing of it can be unmapped";
    ASSERT_TRUE(holder->waitForLine("released", 10s));
    EXPECT_TRUE(grab.tryGrab()) << "taken once the holder let go";
    EXPECT_TRUE(grab.isHeld());
}

} // namespace
} // namespace tevorin::platform::linux_impl
