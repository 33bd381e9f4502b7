// The lock's grab against a second master keyboard on a private Xvfb: keys typed through a master
// made with `xinput create-master` (through its own XTEST keyboard, focused on another client's
// window) reach that client before the grab, and nothing reaches it while the grab is held; a
// master made or a slave floated while held is folded back within 100 ms; after release the
// hierarchy is what it was.
#include "platform_linux/X11InputGrab.hpp"

#include "display/RequireTool.hpp"
#include "support/ChildProcess.hpp"
#include "support/PrivateXServer.hpp"
#include "support/X11Tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <thread>

namespace tevorin::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::PrivateXServer;
using test_support::X11Tools;

// Xvfb's devices, all on the core pair.
const std::vector<std::string> kFolded{
    "Virtual core XTEST keyboard (slave keyboard) on Virtual core keyboard",
    "Virtual core XTEST pointer (slave pointer) on Virtual core pointer",
    "Virtual core keyboard (master keyboard)",
    "Virtual core pointer (master pointer)",
    "Xvfb keyboard (slave keyboard) on Virtual core keyboard",
    "Xvfb mouse (slave pointer) on Virtual core pointer",
};

class X11DeviceHierarchyUnderGrab : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_SESSION_TYPE");
        TEVORIN_REQUIRE(server_.running(), "Xvfb could not be started");
        TEVORIN_REQUIRE_PROGRAM("/usr/bin/xinput");
        TEVORIN_REQUIRE_PROGRAM("/usr/bin/xev");
        ASSERT_EQ(x_.hierarchy(), kFolded) << "a fresh Xvfb has one master pair";
    }

    // Another client that prints the keys it receives, and its window.
    void startKeyWatcher() {
        xev_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/stdbuf", "-oL", "/usr/bin/xev",
                                                                       "-display", server_.display(), "-geometry",
                                                                       "200x200+10+10", "-event", "keyboard"},
                                              std::vector<std::string>{}, true);
        const auto [status, ids] =
            x_.run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Event Tester"});
        ASSERT_EQ(status, 0);
        xevWindow_ = ids.substr(0, ids.find('\n'));
    }
    // Exit status of typing `letters` through master `name` into the watcher's window (3: no such master).
    int typeThrough(const std::string& name, const std::string& letters) {
        return x_.run({TEVORIN_MASTER_TYPIST, name, xevWindow_, letters}).first;
    }
    bool watcherGot(char letter, std::chrono::seconds timeout) {
        return xev_->waitForLine("keysym 0x" + hexOf(letter) + ", " + letter + ")", timeout);
    }
    bool watcherSaw(char letter) const {
        for (const auto& line : xev_->seen()) {
            if (line.find("keysym 0x" + hexOf(letter) + ", " + letter + ")") != std::string::npos) return true;
        }
        return false;
    }
    static std::string hexOf(char letter) {
        char text[8];
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(letter));
        return text;
    }

    PrivateXServer server_;
    X11Tools x_{server_.display()};
    std::unique_ptr<ChildProcess> xev_;
    std::string xevWindow_;
};

TEST_F(X11DeviceHierarchyUnderGrab, ASecondMasterTypesNowhereWhileHeldAndComesBackWithItsSlavesAfterwards) {
    ASSERT_TRUE(x_.xinput({"create-master", "student"}));
    ASSERT_TRUE(x_.xinput({"reattach", "Xvfb keyboard", "student keyboard"}));
    ASSERT_TRUE(x_.xinput({"float", "Xvfb mouse"}));
    const auto before = x_.hierarchy();
    ASSERT_NE(before, kFolded);
    startKeyWatcher();
    ASSERT_EQ(typeThrough("student", "x"), 0);
    ASSERT_TRUE(watcherGot('x', 20s)) << "the second master types into the watcher before the grab";

    X11InputGrab grab(server_.display());
    ASSERT_TRUE(grab.tryGrab());
    EXPECT_EQ(x_.hierarchy(), kFolded) << "held: every slave on the core pair, no other master";
    typeThrough("student", "y");

    grab.release();
    EXPECT_EQ(x_.hierarchy(), before) << "released: the masters and floating slaves as they were";
    ASSERT_EQ(typeThrough("student", "z"), 0);
    ASSERT_TRUE(watcherGot('z', 20s)) << "the master made again types again";
    EXPECT_FALSE(watcherSaw('y')) << "the key typed while held reached the watcher (X delivers in order)";
}

// How the owner learns of a change: its event loop (processEvents), or the interceptor's check.
struct Notice {
    const char* name;
    void (*handle)(X11InputGrab&);
};
void PrintTo(const Notice& notice, std::ostream* out) {
    *out << notice.name;
}

class X11DeviceHierarchyChangedWhileHeld : public X11DeviceHierarchyUnderGrab,
                                           public ::testing::WithParamInterface<Notice> {};

TEST_P(X11DeviceHierarchyChangedWhileHeld, IsFoldedAgainWithin100MillisecondsAndNewDevicesAreAnnounced) {
    X11InputGrab grab(server_.display());
    int announced = 0;
    util::ScopedConnection watch = grab.onDevicesAdded.connect([&announced] { ++announced; });
    ASSERT_TRUE(grab.tryGrab());
    ASSERT_TRUE(x_.xinput({"create-master", "intruder"}));
    ASSERT_TRUE(x_.xinput({"float", "Xvfb keyboard"}));
    const auto changed = std::chrono::steady_clock::now();
    pollfd fd{grab.fileDescriptor(), POLLIN, 0};
    while (std::chrono::steady_clock::now() - changed < 100ms) {
        ::poll(&fd, 1, 10);
        GetParam().handle(grab);
    }
    EXPECT_EQ(x_.hierarchy(), kFolded) << "100 ms after the change";
    EXPECT_GE(announced, 1) << "the new master's devices were not announced";
    EXPECT_TRUE(grab.isHeld());
    grab.release();
    EXPECT_EQ(x_.hierarchy(), kFolded) << "what was made while held does not come back";
    ASSERT_TRUE(x_.xinput({"create-master", "after"}));
    ::poll(&fd, 1, 500);
    grab.processEvents();
    EXPECT_EQ(announced, 1) << "announced although not held, or for the fold's own changes";
}

INSTANTIATE_TEST_SUITE_P(Notices, X11DeviceHierarchyChangedWhileHeld,
                         ::testing::Values(Notice{"processEvents", [](X11InputGrab& g) { g.processEvents(); }},
                                           Notice{"isHeld", [](X11InputGrab& g) { g.isHeld(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tevorin::platform::linux_impl
