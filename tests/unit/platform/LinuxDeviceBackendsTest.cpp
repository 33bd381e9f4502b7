// The Linux services that can be exercised without touching the machine: processes, the route
// table reader and the backlight discovery (read only). Power is never constructed here.
#include "platform_linux/LinuxNetworkInfo.hpp"
#include "platform_linux/LinuxProcessRunner.hpp"
#include "platform_linux/LogindBrightnessBackend.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace tevorin::platform;
using tevorin::platform::linux_impl::LinuxNetworkInfo;
using tevorin::platform::linux_impl::LinuxProcessRunner;
using tevorin::platform::linux_impl::LogindBrightnessBackend;
using namespace std::chrono_literals;

namespace {

// The arguments reach echo as separate words, untouched: a shell would expand $HOME and treat the
// semicolon as the start of a second command, so the exact output shows none ran.
TEST(LinuxProcessRunner, CapturesOutputAndExitStatusWithoutAShell) {
    LinuxProcessRunner runner;
    auto echoed = runner.run({"echo", "a b", "$HOME", ";", "ls"}, 10s);
    EXPECT_TRUE(echoed.succeeded());
    EXPECT_EQ(echoed.standardOutput, "a b $HOME ; ls\n");

    // Here a shell is asked for on purpose, and failureDescription takes its text from standard
    // error, so the "out" on standard output plays no part.
    auto failed = runner.run({"sh", "-c", "echo out; echo 'bad thing' >&2; exit 3"}, 10s);
    EXPECT_EQ(failed.status, ProcessResult::Status::exited);
    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_EQ(failed.failureDescription(), "bad thing");

    // With standard error empty, the description falls back to the exit code.
    auto silent = runner.run({"false"}, 10s);
    EXPECT_EQ(silent.failureDescription(), "exit status 1");

    auto missing = runner.run({"tevorin-no-such-program"}, 10s);
    EXPECT_EQ(missing.status, ProcessResult::Status::notFound);
}

TEST(LinuxProcessRunner, KillsAChildThatOutlivesTheTimeout) {
    LinuxProcessRunner runner;
    const auto started = std::chrono::steady_clock::now();
    // A 200 ms limit against a 30 s sleep: returning long before the sleep could end shows the
    // child was killed rather than waited for.
    auto result = runner.run({"sleep", "30"}, 200ms);
    EXPECT_EQ(result.status, ProcessResult::Status::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(LinuxProcessRunner, DetachedSpawnReportsStartFailures) {
    LinuxProcessRunner runner;
    tevorin::test_support::TempDir temp;
    // No error text means the child started; an existing folder as working directory is accepted.
    EXPECT_EQ(runner.spawnDetached({"true"}, temp.path().string()), std::nullopt);
    auto missing = runner.spawnDetached({"tevorin-no-such-program"}, "");
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("No such file or directory"), std::string::npos);
    // A working folder that does not exist is reported with text beginning "chdir ", which rfind
    // at position 0 checks.
    auto badFolder = runner.spawnDetached({"true"}, temp.file("missing-folder"));
    ASSERT_TRUE(badFolder);
    EXPECT_EQ(badFolder->rfind("chdir ", 0), 0u) << *badFolder;
}

TEST(LinuxProcessRunner, FindsExecutablesInPathOrByPath) {
    LinuxProcessRunner runner;
    // A bare name is looked up through PATH and comes back as an absolute path.
    auto sh = runner.findExecutable("sh");
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->front(), '/');
    EXPECT_EQ(runner.findExecutable("/bin/sh"), "/bin/sh");
    tevorin::test_support::TempDir temp;
    std::ofstream(temp.file("data.txt")) << "not a program";
    // Mode 0644 leaves no execute bit, so the existing data file is refused.
    std::filesystem::permissions(temp.file("data.txt"), std::filesystem::perms(0644));
    EXPECT_FALSE(runner.findExecutable(temp.file("data.txt")));
    EXPECT_FALSE(runner.findExecutable(temp.path().string())) << "a folder is not a program";
    EXPECT_FALSE(runner.findExecutable(""));
}

TEST(LinuxNetworkInfo, DefaultRouteIsTheUpZeroRouteWithLowestMetric) {
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        std::string rows;
        std::optional<std::string> expected;
    };
    // The first case pairs a zero-destination route with a subnet route on one interface; in the
    // second, metric 100 wins over 600 though listed second; the last three have no qualifying row
    // and expect nullopt.
    const Case cases[] = {
        {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {"eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt}, // not up
        {"eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", std::nullopt},
        {"garbage\n", std::nullopt},
    };
    // The header is prepended to every case, so the parser must skip it rather than read it as a
    // route.
    for (const auto& c : cases)
        EXPECT_EQ(LinuxNetworkInfo::parseDefaultRoute(header + c.rows), c.expected) << c.rows;
}

TEST(LogindBrightnessBackend, DiscoversTheFirstUsableDeviceAndReadsItsLevel) {
    tevorin::test_support::TempDir root;
    // One folder per device, holding max_brightness and brightness, each value followed by a
    // newline.
    auto device = [&](const std::string& name, const std::string& max, const std::string& value) {
        std::filesystem::create_directories(root.path() / name);
        std::ofstream(root.path() / name / "max_brightness") << max << "\n";
        std::ofstream(root.path() / name / "brightness") << value << "\n";
    };
    EXPECT_EQ(LogindBrightnessBackend::discover(root.path().string()), nullptr);
    device("b_panel", "1000", "250");
    // a_broken sorts first by name but reports a maximum of 0, so discovery passes it over for
    // b_panel.
    device("a_broken", "0", "0");
    auto backend = LogindBrightnessBackend::discover(root.path().string());
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->deviceName(), "b_panel");
    EXPECT_EQ(backend->maxBrightness(), 1000);
    // The level is brightness over maximum, 250 / 1000 = 0.25; -1 would mark a missing value.
    EXPECT_FLOAT_EQ(backend->level().value_or(-1), 0.25f);
}

} // namespace
