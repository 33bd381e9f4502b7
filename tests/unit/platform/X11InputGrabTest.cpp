// The input grab against a real X server of the test's own (Xvfb), typed at by another client.
#include "platform_linux/X11InputGrab.hpp"

#include "support/PrivateXServer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace tevorin::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using test_support::PrivateXServer;

// Reads the connection until an event matching `wanted` arrives (or five seconds pass).
template <class Wanted> std::optional<InputEvent> waitForEvent(X11InputGrab& grab, Wanted wanted) {
    std::optional<InputEvent> seen;
    util::ScopedConnection watch = grab.onEvent.connect([&](const InputEvent& event) {
        if (!seen && wanted(event)) seen = event;
    });
    pollfd fd{grab.fileDescriptor(), POLLIN, 0};
    for (int i = 0; i < 50 && !seen; ++i) {
        ::poll(&fd, 1, 100);
        grab.processEvents();
    }
    return seen;
}

TEST(X11InputGrab, HoldsTheKeyboardAndPointerAgainstOtherClientsAndSeesTheUnlockKeys) {
    ::unsetenv("WAYLAND_DISPLAY");
    PrivateXServer server;
    if (!server.running()) {
        if (std::getenv("CI") != nullptr) FAIL() << "Xvfb could not be started";
        GTEST_SKIP() << "Xvfb not installed";
    }
    X11InputGrab grab(server.display());
    X11InputGrab other(server.display());
    ASSERT_NE(grab.fileDescriptor(), -1);
    ASSERT_TRUE(grab.tryGrab());
    EXPECT_TRUE(grab.isHeld());
    EXPECT_FALSE(other.tryGrab()) << "another client cannot take the input while it is held";

    // Super+Shift+U by its physical position: evdev KEY_U, whatever the layout.
    ASSERT_TRUE(server.type("super+shift+u"));
    const auto press = waitForEvent(
        grab, [](const InputEvent& event) { return event.kind == InputEvent::Kind::keyPress && event.keyCode == 22; });
    ASSERT_TRUE(press) << "the key press never reached the grabbing client";
    EXPECT_TRUE(press->super);
    EXPECT_TRUE(press->shift);

    grab.release();
    EXPECT_TRUE(other.tryGrab()) << "released: another client may grab again";
    EXPECT_FALSE(grab.isHeld());
    EXPECT_FALSE(grab.tryGrab());
}

TEST(X11InputGrab, WithoutAServerEveryAttemptFails) {
    X11InputGrab grab(":199.7"); // no such display
    EXPECT_EQ(grab.fileDescriptor(), -1);
    EXPECT_FALSE(grab.tryGrab());
    EXPECT_FALSE(grab.isHeld());
}

} // namespace
} // namespace tevorin::platform::linux_impl
