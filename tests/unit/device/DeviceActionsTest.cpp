/*
 * Tests DeviceActions, which queues power actions, application launches and folder wipes on a
 * worker executor. It reports log lines and callbacks through a main executor. Harness wires up
 * fake power control, a fake process runner, two manual executors, a temporary folder layout and a
 * log collector, and pump() drains both queues. Tests check the order and logging of the power
 * mechanism chain, and which executor launches and failures run on. They also check that nothing
 * is reported once the actions object is destroyed, the wipe summary, and the bound on queued
 * jobs.
 */
#include "device/DeviceActions.hpp"
#include "fakes/FakePowerControl.hpp"
#include "fakes/FakeProcessRunner.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace tevorin;
using platform::PowerAction;
using platform::PowerAttemptResult;
using platform::PowerMechanism;

// Declared outside the anonymous namespace so it names a function with external linkage rather
// than a new local one.
bool tevorinPowerForbiddenForTests();

namespace {

struct Harness {
    std::shared_ptr<platform::fake::FakePowerControl> power = std::make_shared<platform::fake::FakePowerControl>();
    std::shared_ptr<platform::fake::FakeProcessRunner> processes =
        std::make_shared<platform::fake::FakeProcessRunner>();
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<platform::fake::ManualExecutor> worker = std::make_shared<platform::fake::ManualExecutor>();
    std::vector<std::string> log;
    test_support::TempDir dir;

    // Each call builds a new DeviceActions over the same fakes and log. The home folder and
    // user-dirs file are only paths here and are never created.
    std::unique_ptr<device::DeviceActions> make() {
        return std::make_unique<device::DeviceActions>(
            device::DeviceActions::Dependencies{.power = power,
                                                .processes = processes,
                                                .applicationDirectories = {dir.file("apps")},
                                                .homeDirectory = dir.file("home"),
                                                .userDirsFile = dir.file("user-dirs.dirs"),
                                                .mainExecutor = main,
                                                .workerExecutor = worker,
                                                .appendLog = [this](const std::string& line) { log.push_back(line); }});
    }
    // The worker's jobs, then what they handed back to the main executor.
    void pump() {
        while (worker->runUntilIdle() + main->runUntilIdle() > 0) {
        }
    }
};

TEST(DeviceActions, TestProgramForbidsPowerActions) {
    // The test program must both set TEVORIN_FORBID_POWER to exactly "1" and have the hook report
    // power as forbidden.
    ASSERT_TRUE(tevorinPowerForbiddenForTests());
    const char* value = std::getenv("TEVORIN_FORBID_POWER");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "1");
}

struct PowerCase {
    const char* name;
    // answers[i] is scripted for the mechanism at position i of kPowerMechanismOrder.
    std::vector<PowerAttemptResult> answers; // in kPowerMechanismOrder (missing ones fail)
    std::vector<std::string> expectedLog;
    // The number of mechanisms tried before the chain stopped.
    std::size_t expectedAttempts;
};

class PowerChain : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerChain, LogsEachRefusalAndStopsAtSuccessOrUnavailability) {
    Harness h;
    const auto& c = GetParam();
    for (std::size_t i = 0; i < c.answers.size(); ++i)
        h.power->script(platform::kPowerMechanismOrder[i], c.answers[i]);
    auto actions = h.make();
    int finished = 0;
    actions->runPowerAction(PowerAction::restart, [&] { ++finished; });
    h.pump();
    EXPECT_EQ(h.log, c.expectedLog);
    EXPECT_EQ(h.power->attempts().size(), c.expectedAttempts);
    // The completion callback fires exactly once whether the chain succeeded, stopped or ran out.
    EXPECT_EQ(finished, 1);
}

// Success stops the chain with no line. Not-available also stops it silently. A failure logs the
// mechanism's name with its reason, then tries the next one. For example, failure then
// not-available gives one line and two attempts.
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerChain,
    ::testing::Values(PowerCase{"FirstSucceeds", {PowerAttemptResult::success()}, {}, 1},
                      PowerCase{"FirstUnavailableEndsSilently", {PowerAttemptResult::notAvailable()}, {}, 1},
                      PowerCase{"SystemEventsRefusesFinderSucceeds",
                                {PowerAttemptResult::failure("denied"), PowerAttemptResult::success()},
                                {"系統命令執行失敗 (System Events): denied"},
                                2},
                      PowerCase{"SecondUnavailableEndsAfterOneLine",
                                {PowerAttemptResult::failure("denied"), PowerAttemptResult::notAvailable()},
                                {"系統命令執行失敗 (System Events): denied"},
                                2},
                      PowerCase{"AllRefuse",
                                {PowerAttemptResult::failure("a"), PowerAttemptResult::failure("b"),
                                 PowerAttemptResult::failure("c")},
                                {"系統命令執行失敗 (System Events): a", "系統命令執行失敗 (Finder): b",
                                 "系統命令執行失敗 (fallback): c"},
                                3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceActions, EveryMechanismPerformsTheRequestedAction) {
    // No answers are scripted, so each mechanism fails and all three are tried. Each attempt must
    // carry the action that was requested.
    for (const auto action : {PowerAction::shutDown, PowerAction::restart}) {
        Harness h;
        auto actions = h.make();
        actions->runPowerAction(action, {});
        h.pump();
        ASSERT_EQ(h.power->attempts().size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(h.power->attempts()[i].first, platform::kPowerMechanismOrder[i]);
            EXPECT_EQ(h.power->attempts()[i].second, action);
        }
    }
}

TEST(DeviceActions, PowerChainRunsOnTheWorkerAndReportsBackInOrder) {
    Harness h;
    auto actions = h.make();
    actions->runPowerAction(PowerAction::shutDown, [&] { h.log.push_back("finished"); });
    // The call only queues work, so main holds nothing until the worker has run.
    EXPECT_TRUE(h.power->attempts().empty()) << "nothing may run on the calling (main) thread";
    EXPECT_EQ(h.main->pendingCount(), 0u);

    h.worker->runUntilIdle();
    EXPECT_EQ(h.power->attempts().size(), 3u);
    EXPECT_TRUE(h.log.empty()) << "lines are appended on the main executor only";

    h.main->runUntilIdle();
    // The three lines use the reasons the fake gives when no answer is scripted. They arrive
    // before the completion callback, which is handled on main last.
    EXPECT_EQ(h.log, (std::vector<std::string>{"系統命令執行失敗 (System Events): refused 0",
                                               "系統命令執行失敗 (Finder): refused 1",
                                               "系統命令執行失敗 (fallback): refused 2", "finished"}));
}

void writeEntry(const std::filesystem::path& dir, const std::string& fileName, const std::string& text) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / fileName) << text;
}

TEST(DeviceActions, LaunchAppSpawnsTheEntryCommandDetachedOnTheWorker) {
    Harness h;
    writeEntry(h.dir.path() / "apps", "org.example.Editor.desktop",
               "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor --new-window %U\nPath=/srv\n");
    auto actions = h.make();
    actions->launchApp("org.example.Editor");
    EXPECT_TRUE(h.processes->spawns.empty());
    h.pump();
    ASSERT_EQ(h.processes->spawns.size(), 1u);
    // %U is dropped from the Exec line, and the Path key becomes the spawn's working directory. A
    // successful launch logs nothing.
    EXPECT_EQ(h.processes->spawns[0].argv, (std::vector<std::string>{"editor", "--new-window"}));
    EXPECT_EQ(h.processes->spawns[0].workingDirectory, "/srv");
    EXPECT_TRUE(h.log.empty());
}

TEST(DeviceActions, LaunchAppReportsUnknownIdAndSpawnFailureOnMain) {
    Harness h;
    writeEntry(h.dir.path() / "apps", "broken.desktop", "[Desktop Entry]\nType=Application\nExec=missing-tool\n");
    h.processes->spawnError = "missing-tool: No such file or directory";
    auto actions = h.make();

    // The first ID has no entry, so it is never spawned. The second is spawned once and its error
    // is reported. The lines follow the order of the calls.
    actions->launchApp("com.apple.Safari");
    actions->launchApp("broken.desktop");
    h.worker->runUntilIdle();
    EXPECT_TRUE(h.log.empty()) << "failures are reported through the main executor";
    EXPECT_EQ(h.processes->spawns.size(), 1u);
    h.main->runUntilIdle();
    EXPECT_EQ(h.log, (std::vector<std::string>{"未找到應用程式: com.apple.Safari",
                                               "啟動失敗: missing-tool: No such file or directory"}));
}

// Destroying the actions object does not cancel worker jobs. The queued wipe and power chain still
// run, giving three attempts. Their results, and the launch's queued failure line, are never
// delivered, so the log stays empty and summary keeps its marker.
TEST(DeviceActions, WorkOutstandingAtDestructionReportsNothing) {
    Harness h;
    writeEntry(h.dir.path() / "apps", "x.desktop", "[Desktop Entry]\nType=Application\nExec=x\n");
    h.processes->spawnError = "boom";
    std::string summary = "(none)";
    {
        auto actions = h.make();
        actions->launchApp("x");
        h.worker->runUntilIdle(); // the launch has run and queued its line
        EXPECT_EQ(h.main->pendingCount(), 2u);
        actions->wipeUserFolders([&](const std::string& text) { summary = text; });
        actions->runPowerAction(PowerAction::restart, [&] { h.log.push_back("finished"); });
    }
    h.pump(); // the line is dropped; the wipe and the chain run on the worker after the actions are gone
    EXPECT_EQ(h.power->attempts().size(), 3u);
    EXPECT_TRUE(h.log.empty());
    EXPECT_EQ(summary, "(none)");
}

TEST(DeviceActions, WipeRunsOnTheWorkerAndHandsTheSummaryToMain) {
    Harness h;
    // Home holds only Documents with one file. Downloads therefore reports the unreadable text,
    // and the total is 1.
    std::filesystem::create_directories(h.dir.path() / "home/Documents");
    std::ofstream(h.dir.path() / "home/Documents/a.txt") << "a";
    auto actions = h.make();
    std::vector<std::string> summaries;
    actions->wipeUserFolders([&](const std::string& text) { summaries.push_back(text); });
    EXPECT_TRUE(std::filesystem::exists(h.dir.path() / "home/Documents/a.txt"));
    h.worker->runUntilIdle();
    // The file is already gone after the worker runs, but the summary callback waits until main
    // runs.
    EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "home/Documents/a.txt"));
    EXPECT_TRUE(summaries.empty());
    h.main->runUntilIdle();
    EXPECT_EQ(summaries,
              std::vector<std::string>{
                  "Documents：刪除 1 項 | Downloads：無法讀取（可能不存在或無權限） | 清空完成：共刪除 1 項"});
}

TEST(DeviceActions, TheWorkerQueueIsBounded) {
    platform::fake::ScopedDiagCapture diag;
    Harness h;
    auto actions = h.make();
    // Fills the worker queue to exactly kMaxPendingJobs, so the next job is over the limit.
    for (std::size_t i = 0; i < device::DeviceActions::kMaxPendingJobs; ++i)
        actions->launchApp("app" + std::to_string(i));
    int finished = 0;
    actions->runPowerAction(PowerAction::restart, [&] { ++finished; });
    EXPECT_EQ(h.worker->pendingCount(), device::DeviceActions::kMaxPendingJobs);
    // The refused job is logged as a diagnostic naming "power". Its callback is never called, even
    // after the queue drains.
    EXPECT_TRUE(diag.sink().contains("裝置工作過多，已忽略：power"));

    h.pump();
    // The count falls back to zero once the queued launches have run, so a later job is accepted
    // and finishes.
    EXPECT_EQ(actions->pendingJobs(), 0u);
    EXPECT_TRUE(h.power->attempts().empty());
    EXPECT_EQ(finished, 0);
    actions->runPowerAction(PowerAction::restart, [&] { ++finished; });
    h.pump();
    EXPECT_EQ(finished, 1) << "room again once the queue has drained";
}

} // namespace
