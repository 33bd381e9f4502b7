#include "device/DeviceActions.hpp"
#include "platform/fake/FakePowerControl.hpp"
#include "platform/fake/FakeProcessRunner.hpp"
#include "platform/fake/ManualExecutor.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace tevorin;
using platform::PowerAction;
using platform::PowerAttemptResult;

bool tevorinPowerForbiddenForTests();

namespace {

struct Harness {
    platform::fake::FakePowerControl power;
    platform::fake::FakeProcessRunner processes;
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    std::vector<std::string> log;
    test_support::TempDir dir;

    device::DeviceActions make() {
        return device::DeviceActions({power,
                                      processes,
                                      {dir.file("apps")},
                                      dir.file("home"),
                                      dir.file("user-dirs.dirs"),
                                      main,
                                      [this](const std::string& line) { log.push_back(line); }});
    }
};

TEST(DeviceActions, TestProgramForbidsPowerActions) {
    ASSERT_TRUE(tevorinPowerForbiddenForTests());
    const char* value = std::getenv("TEVORIN_FORBID_POWER");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "1");
}

struct PowerCase {
    const char* name;
    std::vector<PowerAttemptResult> answers; // mechanisms 0, 1, 2 (missing ones fail)
    std::vector<std::string> expectedLog;
    std::size_t expectedAttempts;
};

class PowerChain : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerChain, LogsEachRefusalAndStopsAtSuccessOrUnavailability) {
    Harness h;
    const auto& c = GetParam();
    for (std::size_t i = 0; i < c.answers.size(); ++i)
        h.power.script(static_cast<int>(i), c.answers[i]);
    auto actions = h.make();
    actions.runSystemEventScript(device::DeviceActions::kRestartScript);
    EXPECT_EQ(h.log, c.expectedLog);
    EXPECT_EQ(h.power.attempts().size(), c.expectedAttempts);
}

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

TEST(DeviceActions, ScriptTextChoosesTheActionForEveryAttempt) {
    struct Case {
        std::string script;
        PowerAction expected;
    };
    const Case cases[] = {
        {device::DeviceActions::kShutDownScript, PowerAction::shutDown},
        {device::DeviceActions::kRestartScript, PowerAction::restart},
        {"tell application \"Finder\" to shut down", PowerAction::shutDown},
        {"anything else", PowerAction::restart},
    };
    for (const auto& c : cases) {
        Harness h;
        auto actions = h.make();
        actions.runSystemEventScript(c.script);
        ASSERT_EQ(h.power.attempts().size(), 3u) << c.script;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(h.power.attempts()[i].first, static_cast<int>(i));
            EXPECT_EQ(h.power.attempts()[i].second, c.expected) << c.script;
        }
    }
}

void writeEntry(const std::filesystem::path& dir, const std::string& fileName, const std::string& text) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / fileName) << text;
}

TEST(DeviceActions, LaunchAppSpawnsTheEntryCommandDetached) {
    Harness h;
    writeEntry(h.dir.path() / "apps", "org.example.Editor.desktop",
               "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor --new-window %U\nPath=/srv\n");
    auto actions = h.make();
    actions.launchApp("org.example.Editor");
    ASSERT_EQ(h.processes.spawns.size(), 1u);
    EXPECT_EQ(h.processes.spawns[0].argv, (std::vector<std::string>{"editor", "--new-window"}));
    EXPECT_EQ(h.processes.spawns[0].workingDirectory, "/srv");
    h.main->runUntilIdle();
    EXPECT_TRUE(h.log.empty());
}

TEST(DeviceActions, LaunchAppReportsUnknownIdAtOnceAndSpawnFailureOnMain) {
    Harness h;
    writeEntry(h.dir.path() / "apps", "broken.desktop", "[Desktop Entry]\nType=Application\nExec=missing-tool\n");
    h.processes.spawnError = "missing-tool: No such file or directory";
    auto actions = h.make();

    actions.launchApp("com.apple.Safari");
    EXPECT_EQ(h.log, std::vector<std::string>{"未找到應用程式: com.apple.Safari"});
    EXPECT_TRUE(h.processes.spawns.empty());

    h.log.clear();
    actions.launchApp("broken.desktop");
    EXPECT_TRUE(h.log.empty()) << "the failure is reported through the main executor";
    h.main->runUntilIdle();
    EXPECT_EQ(h.log, std::vector<std::string>{"啟動失敗: missing-tool: No such file or directory"});
}

TEST(DeviceActions, LaunchFailureQueuedBeforeDestructionIsDropped) {
    Harness h;
    writeEntry(h.dir.path() / "apps", "x.desktop", "[Desktop Entry]\nType=Application\nExec=x\n");
    h.processes.spawnError = "boom";
    {
        auto actions = h.make();
        actions.launchApp("x");
    }
    EXPECT_EQ(h.main->runUntilIdle(), 1u);
    EXPECT_TRUE(h.log.empty());
}

TEST(DeviceActions, WipeUsesTheInjectedHome) {
    Harness h;
    std::filesystem::create_directories(h.dir.path() / "home/Documents");
    std::ofstream(h.dir.path() / "home/Documents/a.txt") << "a";
    auto actions = h.make();
    EXPECT_EQ(actions.wipeUserFolders(),
              "Documents：刪除 1 項 | Downloads：無法讀取（可能不存在或無權限） | 清空完成：共刪除 1 項");
}

} // namespace
