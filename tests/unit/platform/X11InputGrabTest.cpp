// The input grab against a real X server of the test's own (Xvfb), typed at by another client.
#include "platform/linux/X11InputGrab.hpp"

#include "support/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace tevorin::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

// An Xvfb of its own on a display number nobody uses.
class PrivateXServer {
public:
    PrivateXServer() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        for (int number = 70 + ::getpid() % 50; number < 200; ++number) {
            if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
            display_ = ":" + std::to_string(number);
            server_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/bin/Xvfb", display_, "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                std::vector<std::string>{}, true);
            const auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
            for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
                std::this_thread::sleep_for(50ms);
            if (std::filesystem::exists(socket)) return;
            server_.reset();
        }
        display_.clear();
    }
    ~PrivateXServer() {
        if (server_) server_->signal(SIGTERM);
    }
    bool running() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    // Presses keys through XTEST, as a user at the keyboard would.
    bool type(const std::string& keys) const {
        auto [status, out] = ChildProcess::run({"/usr/bin/xdotool", "key", keys}, {"DISPLAY=" + display_}, 10s, true);
        return status == 0;
    }

private:
    std::string display_;
    std::unique_ptr<ChildProcess> server_;
};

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
