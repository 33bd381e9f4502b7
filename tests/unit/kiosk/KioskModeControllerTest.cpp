/*
 * Drives KioskModeController through lock, unlock, emergency unlock, restore and refusal, with
 * every dependency under the test's hand: two ManualExecutors as the main and worker queues, a
 * ManualTimerFactory on a ManualClock, an in-memory preference store, and FakeInputGrab,
 * FakeSurfaces and FakeServerEscapeKeys, which record what the controller asked of them. The
 * fixture subscribes to the controller's three signals, so tests can check lock events, log lines
 * and lock-state reports in order. Posted work runs only when run() drains the queues, and time
 * passes only through advance(), so each test steps the controller between assertions.
 */
#include "kiosk/KioskModeController.hpp"

#include "fakes/FakeInputGrab.hpp"
#include "fakes/FakeServerEscapeKeys.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "fakes/MemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::kiosk {
namespace {

// Reports two screens and, while shown, counts `covered` of them as covered; show() counts calls
// and opens, raise() only counts, and hide() closes, so tests can read how often the lock was
// rebuilt or raised.
class FakeSurfaces final : public LockSurfaces {
public:
    void show() override {
        ++shows;
        open = true;
    }
    void raise() override { ++raises; }
    void hide() override { open = false; }
    int screenCount() const override { return 2; }
    // Zero while hidden, so a lock that was taken down never reads as covering anything; a test
    // sets covered to 0 for windows that must not count.
    int coveredCount() const override { return open ? covered : 0; }
    int shows = 0;
    int raises = 0;
    bool open = false;
    int covered = 2;
};

class KioskModeControllerTest : public ::testing::Test {
protected:
    // Connected in the constructor body, which runs only after every member has been built,
    // including the three record vectors declared below the controller.
    KioskModeControllerTest() {
        controller.onLockStateChanged.connect([this](bool locked) { lockEvents.push_back(locked); });
        controller.onLog.connect([this](const std::string& line) { logLines.push_back(line); });
        controller.onLockStateReport.connect(
            [this](const protocol::LockStatePayload& state) { reports.push_back(state); });
    }

    void run() {
        // Repeats until one full pass over both queues runs nothing, because a task on one queue
        // can post to the other; a single pass could leave such a task unrun.
        while (main->runUntilIdle() + worker->runUntilIdle() > 0) {
        }
    }
    // Drains, moves the clock, and hands run() to the timer factory so work posted by timers
    // firing during the step can be drained, then drains again.
    void advance(double seconds) {
        run();
        timers.advance(seconds, [this] { run(); });
        run();
    }
    // Emits a key press carrying InputInterceptor::kEmergencyKeyCode on the grab's event signal,
    // then drains so the controller's reaction is visible.
    void pressSuperShiftU() {
        grab.onEvent.emit(platform::InputEvent{platform::InputEvent::Kind::keyPress,
                                               InputInterceptor::kEmergencyKeyCode, true, true});
        run();
    }
    void lock() {
        controller.enterKiosk();
        run();
        ASSERT_TRUE(controller.isLocked());
    }
    // Stays nullopt if the verdict callback has not run by the time the queues are idle, so a
    // missing answer can be told apart from a refusal; the lambda captures result by reference.
    std::optional<bool> submit(const std::string& password) {
        std::optional<bool> result;
        controller.submitUnlock(password, [&](bool unlocked) { result = unlocked; });
        run();
        return result;
    }
    std::optional<std::string> hint() const { return controller.unlockHint(); }

    // Members are built in declaration order: clock before timers, prefs before config, grab,
    // timers and main before the interceptor, and all of these before the controller, which is
    // given them.
    platform::fake::ManualClock clock;
    platform::fake::ManualTimerFactory timers{clock};
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<platform::fake::ManualExecutor> worker = std::make_shared<platform::fake::ManualExecutor>();
    platform::fake::MemoryPreferenceStore prefs;
    KioskConfig config{prefs};
    platform::fake::FakeInputGrab grab;
    InputInterceptor interceptor{grab, timers, main};
    FakeSurfaces surfaces;
    // engageKeepAlive raises it and releaseKeepAlive lowers it, so 1 means one hold in force and 0
    // means lock and unlock balanced.
    int keptAwake = 0;
    int permissionPrompts = 0;
    std::vector<std::string> promptReasons;
    std::shared_ptr<platform::fake::FakeServerEscapeKeys> escapeKeys =
        std::make_shared<platform::fake::FakeServerEscapeKeys>();
    KioskModeController controller{KioskModeController::Dependencies{.config = config,
                                                                     .interceptor = interceptor,
                                                                     .surfaces = surfaces,
                                                                     .engageKeepAlive = [this] { ++keptAwake; },
                                                                     .releaseKeepAlive = [this] { --keptAwake; },
                                                                     .timers = timers,
                                                                     .mainExecutor = main,
                                                                     .workerExecutor = worker,
                                                                     .promptInputPermission =
                                                                         [this](const std::string& reason) {
                                                                             ++permissionPrompts;
                                                                             promptReasons.push_back(reason);
                                                                         },
                                                                     .escapeKeys = escapeKeys}};
    std::vector<bool> lockEvents;
    std::vector<std::string> logLines;
    std::vector<protocol::LockStatePayload> reports;
};

// Two enterKiosk calls and two exitKiosk calls must act once each: one show, one keep-alive hold,
// one true and one false event, with the persisted flag following the lock.
TEST_F(KioskModeControllerTest, LockAndUnlockEachHappenOnce) {
    lock();
    controller.enterKiosk();
    run();
    EXPECT_TRUE(controller.isInputBlocked());
    EXPECT_TRUE(grab.held);
    EXPECT_EQ(surfaces.shows, 1);
    EXPECT_EQ(keptAwake, 1);
    EXPECT_TRUE(config.isLockPersisted());
    EXPECT_EQ(lockEvents, std::vector<bool>{true});

    controller.exitKiosk();
    controller.exitKiosk();
    run();
    EXPECT_FALSE(controller.isLocked());
    EXPECT_FALSE(grab.held);
    EXPECT_FALSE(surfaces.open);
    EXPECT_EQ(keptAwake, 0);
    EXPECT_FALSE(config.isLockPersisted());
    EXPECT_EQ(lockEvents, (std::vector<bool>{true, false}));
}

TEST_F(KioskModeControllerTest, WithoutAnInputGrabThereIsNoLockAtAll) {
    grab.neverGrants = true; // a Wayland session
    // A grab that is never granted means no lock at all: after 1.1 s the windows are down, nothing
    // is persisted, no lock event fired, and the single report says unlocked with the kWayland
    // reason.
    controller.enterKiosk();
    advance(1.1);
    EXPECT_FALSE(controller.isLocked());
    EXPECT_FALSE(surfaces.open);
    EXPECT_EQ(permissionPrompts, 1);
    EXPECT_EQ(logLines, std::vector<std::string>{KioskModeController::kLockFailedLine});
    EXPECT_TRUE(lockEvents.empty());
    EXPECT_FALSE(config.isLockPersisted());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].locked);
    EXPECT_EQ(reports[0].reason, protocol::LockStatePayload::kWayland);
}

// On GNOME Wayland the compositor holds the lock and shows the emergency panel itself: the hold stays
// while it is open, the password typed there is checked as the lock view's is and the verdict goes
// back to the panel; where the compositor cannot lock, the teacher and the log hear why.
TEST_F(KioskModeControllerTest, ACompositorsOwnPanelKeepsTheHoldAndGetsTheVerdict) {
    grab.compositorPanel = true;
    surfaces.covered = 0; // the lock's own windows, under the compositor's cover, do not count
    lock();
    // Counts 2 although FakeSurfaces covers none, so with the compositor's panel screensCovered is
    // not taken from coveredCount alone.
    EXPECT_EQ(controller.lockState().screensCovered, 2);
    EXPECT_TRUE(controller.lockState().isFullyInForce());
    // With no admin password stored yet, the panel's entry is answered false with kNoPasswordHint
    // and the lock holds.
    grab.onPasswordEntered.emit("anything");
    run();
    ASSERT_EQ(grab.answers.size(), 1u);
    EXPECT_EQ(grab.answers[0], std::make_pair(false, std::string(KioskModeController::kNoPasswordHint)));
    EXPECT_TRUE(controller.isLocked());

    ASSERT_EQ(config.setAdminPassword("correct horse", std::nullopt), std::nullopt);
    pressSuperShiftU();
    EXPECT_TRUE(controller.unlockRequested());
    EXPECT_TRUE(grab.held) << "the compositor's hold was let go for its own panel";
    EXPECT_EQ(grab.releases, 0);
    // A wrong entry gets kWrongPasswordHint while the grab stays held.
    grab.onPasswordEntered.emit("wrong password");
    run();
    ASSERT_EQ(grab.answers.size(), 2u);
    EXPECT_EQ(grab.answers[1], std::make_pair(false, std::string(KioskModeController::kWrongPasswordHint)));
    EXPECT_TRUE(controller.isLocked());
    // Typed without the combination first: the panel was open in the compositor all the same.
    grab.onPasswordEntered.emit("correct horse");
    run();
    ASSERT_EQ(grab.answers.size(), 3u);
    // The accepted entry is answered true with an empty hint, ends the lock and releases the grab
    // once.
    EXPECT_EQ(grab.answers[2], std::make_pair(true, std::string()));
    EXPECT_FALSE(controller.isLocked());
    EXPECT_EQ(grab.releases, 1);
    grab.onPasswordEntered.emit("correct horse"); // after the lock: nothing to answer
    run();
    EXPECT_EQ(grab.answers.size(), 3u);

    // A refusal that comes with a reason passes it unchanged to the report, to the line built by
    // refusalLine and to the permission prompt.
    grab.neverGrants = true;
    grab.reason = std::string(protocol::LockStatePayload::kWaylandExtensionShadowed);
    controller.enterKiosk();
    run();
    EXPECT_FALSE(controller.isLocked());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().reason, protocol::LockStatePayload::kWaylandExtensionShadowed);
    EXPECT_EQ(logLines.back(), KioskModeController::refusalLine(grab.reason));
    EXPECT_EQ(logLines.back(), "鎖定失敗：GNOME 鎖定擴充功能被使用者目錄中的同名擴充功能取代");
    EXPECT_EQ(promptReasons, std::vector<std::string>{grab.reason}) << "the alert does not say why";
}

// The report expected once the lock is fully in force: locked, 2 and 2 for the screen figures,
// input blocked, the field that the escape-key test sees false set true, and an empty reason.
protocol::LockStatePayload inForce() {
    return {true, 2, 2, true, true, ""};
}

// The lock fails closed: its windows are up at once, even while another client (a menu) holds the
// input; the grab is tried without end, taken over from the menu, and the teacher hears each state.
TEST_F(KioskModeControllerTest, ALockTakenWhileAnotherClientHoldsTheInputCoversAtOnceAndReportsTheTruth) {
    grab.failuresLeft = 30; // three seconds
    // Even with thirty refusals queued, enterKiosk shows the windows and fires the lock event
    // before any queue is drained.
    controller.enterKiosk();
    EXPECT_TRUE(controller.isLocked());
    EXPECT_TRUE(surfaces.open);
    EXPECT_EQ(lockEvents, std::vector<bool>{true});
    // Nothing is reported at 0.9 s; at 1.05 s one report says locked but input not blocked, with
    // the reason that another client holds it.
    advance(0.9);
    EXPECT_TRUE(reports.empty()) << "the lock settles before it is reported";
    advance(0.15);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0],
              (protocol::LockStatePayload{true, 2, 2, false, true,
                                          std::string(protocol::LockStatePayload::kGrabHeldByOtherClient)}));
    EXPECT_GT(grab.takeOvers, 0) << "the menu's grab was to be taken over";
    // By 3.55 s the refusals are spent and the second report is in force; the log said once that
    // input was missing and once that it was back.
    advance(2.5);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], inForce());
    EXPECT_TRUE(reports[1].isFullyInForce());
    // One line when input is missing, one when it is back: never one per retry.
    EXPECT_EQ(std::count(logLines.begin(), logLines.end(), KioskModeController::kInputNotBlockedLine), 1);
    EXPECT_EQ(std::count(logLines.begin(), logLines.end(), KioskModeController::kInputBlockedAgainLine), 1);

    // Lost later to a client that holds on for a while: said once, then back.
    grab.held = false;
    // After the loss, 1 s brings a third report with input not blocked, 2 s more bring the
    // in-force report, and kInputNotBlockedLine now counts 2.
    grab.failuresLeft = 20;
    advance(1);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_FALSE(reports[2].inputBlocked);
    advance(2);
    EXPECT_EQ(reports.back(), inForce());
    EXPECT_EQ(std::count(logLines.begin(), logLines.end(), KioskModeController::kInputNotBlockedLine), 2);

    // Asked again, it answers again.
    controller.enterKiosk();
    EXPECT_EQ(reports.back(), inForce());
    EXPECT_EQ(reports.size(), 5u);
}

// The escape keys go off before the grab is tried; keys that cannot go off leave the lock in
// force and say so.
TEST_F(KioskModeControllerTest, EscapeKeysGoOffBeforeTheGrabAndAFailureIsReported) {
    escapeKeys->succeeds = false;
    controller.enterKiosk();
    // Draining only main leaves part of the work pending, and no grab has been tried until the
    // full run().
    main->runUntilIdle();
    EXPECT_EQ(grab.attempts, 0) << "no grab before the keys are dealt with";
    run();
    EXPECT_EQ(escapeKeys->calls, std::vector<platform::fake::FakeServerEscapeKeys::Call>{
                                     platform::fake::FakeServerEscapeKeys::Call::disable});
    EXPECT_TRUE(grab.held);
    ASSERT_EQ(reports.size(), 1u);
    // The grab is held, but the keys stayed on, so the fifth field is false, the reason is
    // kEscapeKeysOn and the line is logged once.
    EXPECT_EQ(reports[0], (protocol::LockStatePayload{true, 2, 2, true, false,
                                                      std::string(protocol::LockStatePayload::kEscapeKeysOn)}));
    EXPECT_EQ(std::count(logLines.begin(), logLines.end(), KioskModeController::kEscapeKeysOnLine), 1);
    controller.exitKiosk();
    run();
    EXPECT_EQ(escapeKeys->calls.back(), platform::fake::FakeServerEscapeKeys::Call::restore);
}

// "unlock" always wins over a lock still being taken: nothing stays grabbed, covered or persisted.
TEST_F(KioskModeControllerTest, AnUnlockDuringAPendingLockWins) {
    // true leaves straight after enterKiosk, with the escape-key step still queued; false leaves
    // 0.3 s in, while 1000 refusals keep the grab retrying. The fixture carries over from the
    // first pass into the second.
    for (const bool keysPending : {true, false}) {
        SCOPED_TRACE(keysPending);
        grab.failuresLeft = 1000;
        controller.enterKiosk();
        if (!keysPending) advance(0.3); // the grab is being retried
        controller.exitKiosk();
        advance(5);
        EXPECT_FALSE(controller.isLocked());
        EXPECT_FALSE(surfaces.open);
        EXPECT_FALSE(grab.held);
        EXPECT_FALSE(config.isLockPersisted());
        const int attempts = grab.attempts;
        // Once the grab could succeed, an unchanged attempt count after 1 s shows that retrying
        // stopped.
        grab.failuresLeft = 0;
        advance(1);
        EXPECT_EQ(grab.attempts, attempts) << "no attempts after the unlock";
        EXPECT_FALSE(escapeKeys->disabled);
        ASSERT_FALSE(reports.empty());
        EXPECT_FALSE(reports.back().locked);
        EXPECT_EQ(lockEvents.back(), false);
    }
}

TEST_F(KioskModeControllerTest, EmergencyUnlockNeedsAStoredPassword) {
    lock();
    // With no stored password, the combination only sets kNoPasswordHint; the hint is gone 5.01 s
    // later.
    pressSuperShiftU();
    EXPECT_EQ(hint(), KioskModeController::kNoPasswordHint);
    EXPECT_FALSE(controller.unlockRequested());
    EXPECT_TRUE(grab.held);
    advance(5.01);
    EXPECT_EQ(hint(), std::nullopt);
}

TEST_F(KioskModeControllerTest, EmergencyUnlockFlow) {
    ASSERT_EQ(config.setAdminPassword("correct horse", std::nullopt), std::nullopt);
    lock();
    pressSuperShiftU();
    EXPECT_TRUE(controller.unlockRequested());
    EXPECT_FALSE(grab.held) << "input works again for the password";
    EXPECT_EQ(hint(), KioskModeController::kEnterPasswordHint);
    controller.requestEmergencyUnlock(); // a second request while open does nothing
    run();
    EXPECT_EQ(hint(), KioskModeController::kEnterPasswordHint);

    // A wrong password blocks again at once; the timer is gone with the flow.
    EXPECT_EQ(submit("wrong password"), false);
    EXPECT_FALSE(controller.unlockRequested());
    EXPECT_TRUE(grab.held);
    EXPECT_TRUE(controller.isInputBlocked());
    EXPECT_EQ(hint(), KioskModeController::kWrongPasswordHint);
    advance(61);
    EXPECT_EQ(hint(), std::nullopt) << "no time-out hint after a wrong password";

    // Left alone for 60 s, the flow closes and input is blocked again.
    pressSuperShiftU();
    advance(59);
    EXPECT_TRUE(controller.unlockRequested());
    advance(1.01);
    EXPECT_FALSE(controller.unlockRequested());
    EXPECT_TRUE(grab.held);
    EXPECT_EQ(hint(), KioskModeController::kTimedOutHint);

    pressSuperShiftU();
    EXPECT_EQ(submit("correct horse"), true);
    EXPECT_FALSE(controller.isLocked());
    EXPECT_EQ(lockEvents, (std::vector<bool>{true, false}));
}

TEST_F(KioskModeControllerTest, ANewerHintIsNotClearedByAnOlderOnesTimer) {
    ASSERT_EQ(config.setAdminPassword("correct horse", std::nullopt), std::nullopt);
    lock();
    pressSuperShiftU();
    // The wrong-password hint set at 3 s still shows at 5.5 s, past the 5 s at which a hint set at
    // 0 s would clear, and is gone at 8.1 s, just past its own 8 s.
    advance(3);
    EXPECT_EQ(submit("wrong password"), false);
    advance(2.5);
    EXPECT_EQ(hint(), KioskModeController::kWrongPasswordHint);
    advance(2.6);
    EXPECT_EQ(hint(), std::nullopt);
}

TEST_F(KioskModeControllerTest, ScreenChangesAndLostFocusKeepTheLockOnTop) {
    ASSERT_EQ(config.setAdminPassword("correct horse", std::nullopt), std::nullopt);
    lock();
    // Rebuilt with no run() in between, giving the second show.
    surfaces.onScreensChanged.emit();
    EXPECT_EQ(surfaces.shows, 2) << "rebuilt for the new displays";

    grab.held = false; // another client took the input and the focus
    surfaces.onFocusLost.emit();
    run();
    // Losing focus raises the windows once; the grab itself is regained within 0.11 s.
    EXPECT_EQ(surfaces.raises, 1);
    advance(0.11);
    EXPECT_TRUE(grab.held) << "taken back by the interceptor's check";

    // With the password flow open, a display change and lost focus neither rebuild the windows nor
    // grab input again.
    pressSuperShiftU();
    surfaces.onScreensChanged.emit();
    EXPECT_EQ(surfaces.shows, 2) << "not while the password is being typed";
    surfaces.onFocusLost.emit();
    run();
    EXPECT_FALSE(grab.held) << "nor blocked again";
}

TEST_F(KioskModeControllerTest, ALockInForceAtTheLastStopReturnsAfterOnePointTwoSeconds) {
    // restoreLockIfNeeded brings a persisted lock back only after a delay: not yet at 1.1 s, in
    // force at 1.3 s, with only kRestoreLine logged.
    config.setLockPersisted(true);
    controller.restoreLockIfNeeded();
    advance(1.1);
    EXPECT_FALSE(controller.isLocked());
    advance(0.2);
    EXPECT_TRUE(controller.isLocked());
    EXPECT_EQ(logLines, std::vector<std::string>{KioskModeController::kRestoreLine});
}

} // namespace
} // namespace tevorin::kiosk
