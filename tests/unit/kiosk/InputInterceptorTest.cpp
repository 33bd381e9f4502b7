#include "kiosk/InputInterceptor.hpp"

#include "platform/fake/FakeInputGrab.hpp"
#include "platform/fake/ManualClock.hpp"
#include "platform/fake/ManualExecutor.hpp"
#include "platform/fake/ManualTimerFactory.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tevorin::kiosk {
namespace {

using platform::InputEvent;
using Kind = InputEvent::Kind;

struct CombinationCase {
    const char* name;
    InputEvent event;
    bool opensUnlock;
};

class EmergencyCombinationTest : public ::testing::TestWithParam<CombinationCase> {};

TEST_P(EmergencyCombinationTest, OnlySuperShiftUPressOpensTheUnlockFlow) {
    EXPECT_EQ(InputInterceptor::isEmergencyCombination(GetParam().event), GetParam().opensUnlock);
}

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
    void advance(double seconds) {
        timers.advance(seconds, [this] { main->runUntilIdle(); });
        main->runUntilIdle();
    }

    std::optional<bool> install() {
        auto result = std::make_shared<std::optional<bool>>();
        interceptor.install([result](bool installed) { *result = installed; });
        resultHolder = result;
        return *result;
    }

    platform::fake::ManualClock clock;
    platform::fake::ManualTimerFactory timers{clock};
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    platform::fake::FakeInputGrab grab;
    InputInterceptor interceptor{grab, timers, main};
    std::shared_ptr<std::optional<bool>> resultHolder;
};

TEST_F(InputInterceptorTest, ABusyGrabIsRetriedAndThenHeld) {
    grab.failuresLeft = 5; // a menu holds the keyboard for a quarter of a second
    EXPECT_EQ(install(), std::nullopt);
    advance(0.22);
    EXPECT_EQ(*resultHolder, std::nullopt);
    advance(0.05);
    EXPECT_EQ(*resultHolder, true);
    EXPECT_EQ(grab.attempts, 6);
    EXPECT_TRUE(interceptor.isActive());
    // Installing again answers at once and takes nothing more.
    EXPECT_EQ(install(), true);
    EXPECT_EQ(grab.attempts, 6);

    interceptor.uninstall();
    EXPECT_FALSE(grab.held);
    interceptor.uninstall(); // harmless
    EXPECT_EQ(grab.releases, 1);
}

TEST_F(InputInterceptorTest, AGrabThatCannotBeHadFailsAfterOneSecond) {
    grab.neverGrants = true; // a Wayland session
    install();
    advance(0.95);
    EXPECT_EQ(*resultHolder, std::nullopt);
    advance(0.1);
    EXPECT_EQ(*resultHolder, false);
    EXPECT_FALSE(interceptor.isActive());
    const int attempts = grab.attempts;
    advance(5);
    EXPECT_EQ(grab.attempts, attempts) << "no attempts once it has given up";
}

TEST_F(InputInterceptorTest, ALostGrabIsTakenBackWithinASecond) {
    ASSERT_EQ(install(), true);
    grab.held = false; // another client or the server broke it
    advance(1.01);
    EXPECT_TRUE(grab.held);
    interceptor.uninstall();
    const int attempts = grab.attempts;
    advance(3);
    EXPECT_EQ(grab.attempts, attempts) << "not checked once uninstalled";
}

TEST_F(InputInterceptorTest, TheCombinationRequestsTheUnlockFlowOnlyWhileInstalled) {
    int requests = 0;
    interceptor.onEmergencyUnlockRequested.connect([&] { ++requests; });
    const InputEvent combination{Kind::keyPress, InputInterceptor::kEmergencyKeyCode, true, true};
    grab.onEvent.emit(combination);
    main->runUntilIdle();
    EXPECT_EQ(requests, 0);

    ASSERT_EQ(install(), true);
    grab.onEvent.emit(combination);
    grab.onEvent.emit(InputEvent{Kind::keyPress, InputInterceptor::kEmergencyKeyCode, true, false});
    EXPECT_EQ(requests, 0) << "never inside the event's own handling";
    main->runUntilIdle();
    EXPECT_EQ(requests, 1);
}

TEST_F(InputInterceptorTest, UninstallDuringTheRetriesEndsTheAttempt) {
    grab.neverGrants = true;
    install();
    advance(0.2);
    interceptor.uninstall();
    EXPECT_EQ(*resultHolder, false);
    const int attempts = grab.attempts;
    advance(2);
    EXPECT_EQ(grab.attempts, attempts);
}

} // namespace
} // namespace tevorin::kiosk
