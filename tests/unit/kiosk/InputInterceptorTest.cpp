/*
 * Tests InputInterceptor, which keeps an input grab for as long as it is installed. It retries a
 * failed grab every 100 ms, takes over another client's grab after half a second, takes back a
 * lost grab, and posts emergency-unlock requests to the main executor. Manual timers and a manual
 * executor drive time, and FakeInputGrab counts attempts, take-overs and releases. onActiveChanged
 * is recorded into `changes`, so tests can see each change of state.
 */
#include "kiosk/InputInterceptor.hpp"

#include "fakes/FakeInputGrab.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tevorin::kiosk {
namespace {

using platform::InputEvent;
using Kind = InputEvent::Kind;

// One event and whether it should open the unlock flow; the name becomes the test's name.
struct CombinationCase {
    const char* name;
    InputEvent event;
    bool opensUnlock;
};

class EmergencyCombinationTest : public ::testing::TestWithParam<CombinationCase> {};

TEST_P(EmergencyCombinationTest, OnlySuperShiftUPressOpensTheUnlockFlow) {
    EXPECT_EQ(InputInterceptor::isEmergencyCombination(GetParam().event), GetParam().opensUnlock);
}

// The two flags are Super and Shift, as the case names show; only a key press with both and the
// emergency key code opens the flow.
INSTANTIATE_TEST_SUITE_P(Events, EmergencyCombinationTest,
                         ::testing::Values(CombinationCase{"SuperShiftU", {Kind::keyPress, 22, true, true}, true},
                                           CombinationCase{"ReleaseOfU", {Kind::keyRelease, 22, true, true}, false},
                                           CombinationCase{"SuperU", {Kind::keyPress, 22, true, false}, false},
                                           CombinationCase{"ShiftU", {Kind::keyPress, 22, false, true}, false},
                                           CombinationCase{"SuperShiftI", {Kind::keyPress, 23, true, true}, false},
                                           CombinationCase{"Pointer", {Kind::pointer, 22, true, true}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class InputInterceptorTest : public ::testing::Test {
protected:
    InputInterceptorTest() {
        interceptor.onActiveChanged.connect([this](bool active) { changes.push_back(active); });
    }
    // Fires due timers, running the main executor after each, then once more so work posted by the
    // last timer also runs.
    void advance(double seconds) {
        timers.advance(seconds, [this] { main->runUntilIdle(); });
        main->runUntilIdle();
    }

    platform::fake::ManualClock clock;
    platform::fake::ManualTimerFactory timers{clock};
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    platform::fake::FakeInputGrab grab;
    // Declared after grab, timers and main, which it uses, since members are built in declaration
    // order.
    InputInterceptor interceptor{grab, timers, main};
    std::vector<bool> changes;
};

// A grab another client holds (a menu, a drag, a client that never lets go) is tried again every
// 100 ms for as long as it takes, never given up after a second.
TEST_F(InputInterceptorTest, AGrabHeldElsewhereIsTriedAgainUntilItIsHad) {
    // 50 failures at 100 ms apart: try 1 at 0 s, try 51 succeeds at 5.0 s, so 4.95 s is just short
    // and 5.05 s is past it.
    grab.failuresLeft = 50;
    interceptor.install();
    EXPECT_EQ(grab.attempts, 1) << "the first try is at once";
    advance(4.95);
    EXPECT_FALSE(interceptor.isActive());
    EXPECT_TRUE(changes.empty());
    advance(0.1);
    EXPECT_TRUE(interceptor.isActive());
    EXPECT_EQ(grab.attempts, 51);
    EXPECT_EQ(changes, std::vector<bool>{true});
    // A second install while active does not try again.
    interceptor.install(); // harmless when installed
    EXPECT_EQ(grab.attempts, 51);

    interceptor.uninstall();
    EXPECT_FALSE(grab.held);
    // A second uninstall releases nothing more and reports no change.
    interceptor.uninstall();
    EXPECT_EQ(grab.releases, 1);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

// Menus and drags hold their grab until clicked away: after half a second of failures the lock
// takes it over, the way screen lockers do.
TEST_F(InputInterceptorTest, AMenusGrabIsTakenOverAfterHalfASecond) {
    // takeOverFrees lets the fake's take-over succeed while plain tries keep failing.
    grab.failuresLeft = 1000;
    grab.takeOverFrees = true;
    interceptor.install();
    // No take-over by 0.35 s; by 0.5 s exactly one.
    advance(0.35);
    EXPECT_EQ(grab.takeOvers, 0);
    EXPECT_FALSE(interceptor.isActive());
    advance(0.15);
    EXPECT_EQ(grab.takeOvers, 1);
    EXPECT_TRUE(interceptor.isActive());
}

TEST_F(InputInterceptorTest, ALostGrabIsTakenBackWithinATenthOfASecond) {
    interceptor.install();
    ASSERT_TRUE(interceptor.isActive());
    // The periodic check finds the grab gone and takes it back within 100 ms.
    grab.held = false; // another client or the server broke it
    advance(0.1);
    EXPECT_TRUE(grab.held);
    // Lost to a client that keeps it for a while: reported, then taken back.
    grab.held = false;
    // Three failing tries: the loss is reported on the first check, and the grab is had again
    // within the next 0.3 s.
    grab.failuresLeft = 3;
    advance(0.1);
    EXPECT_FALSE(interceptor.isActive());
    advance(0.3);
    EXPECT_TRUE(interceptor.isActive());
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
    interceptor.uninstall();
    const int attempts = grab.attempts;
    advance(3);
    EXPECT_EQ(grab.attempts, attempts) << "not checked once uninstalled";
}

TEST_F(InputInterceptorTest, TheCombinationRequestsTheUnlockFlowOnlyWhileHeld) {
    int requests = 0;
    interceptor.onEmergencyUnlockRequested.connect([&] { ++requests; });
    const InputEvent combination{Kind::keyPress, InputInterceptor::kEmergencyKeyCode, true, true};
    // Not installed, so the combination is ignored.
    grab.onEvent.emit(combination);
    main->runUntilIdle();
    EXPECT_EQ(requests, 0);

    interceptor.install();
    ASSERT_TRUE(interceptor.isActive());
    grab.onEvent.emit(combination);
    // Super without Shift is not the combination, so it adds no request.
    grab.onEvent.emit(InputEvent{Kind::keyPress, InputInterceptor::kEmergencyKeyCode, true, false});
    // The request is posted to main and only runs once main does.
    EXPECT_EQ(requests, 0) << "never inside the event's own handling";
    main->runUntilIdle();
    EXPECT_EQ(requests, 1);
}

TEST_F(InputInterceptorTest, UninstallDuringTheRetriesEndsThem) {
    // canEverGrab is false, yet install still retries; uninstall stops the retries and no change
    // is ever reported.
    grab.neverGrants = true;
    EXPECT_FALSE(interceptor.canEverGrab());
    interceptor.install();
    advance(0.2);
    interceptor.uninstall();
    const int attempts = grab.attempts;
    advance(2);
    EXPECT_EQ(grab.attempts, attempts);
    EXPECT_TRUE(changes.empty());
}

} // namespace
} // namespace tevorin::kiosk
