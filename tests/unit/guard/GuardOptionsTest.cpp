#include "guard/GuardOptions.hpp"
#include "guard/SessionSource.hpp"
#include "guard/StudentSupervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tevorin::guard {
namespace {

TEST(GuardOptions, ReadsTheSessionThePortAndTheStudentsOptions) {
    const auto parsed = GuardOptions::fromCommandLine({"tevorin-guard", "--user", "kid", "--display", ":3", "--port",
                                                       "5000", "--setenv", "A_B=c=d", "--student", "/opt/s", "--",
                                                       "--headless", "--port", "1"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->user, "kid");
    EXPECT_EQ(parsed.options->display, ":3");
    EXPECT_EQ(parsed.options->port, 5000);
    EXPECT_EQ(parsed.options->environment, std::vector<std::string>{"A_B=c=d"});
    EXPECT_EQ(parsed.options->studentProgram, "/opt/s");
    EXPECT_EQ(parsed.options->studentArguments, (std::vector<std::string>{"--headless", "--port", "1"}));
    EXPECT_EQ(parsed.options->stateDir, "/var/lib/tevorin");
    EXPECT_EQ(parsed.options->runtimeDir, "/run/tevorin");

    // Root stores a setting and exits: no session is needed.
    const auto store = GuardOptions::fromCommandLine({"g", "--state-dir", "/tmp/s", "--set-admin-password"});
    ASSERT_TRUE(store.options) << store.error;
    EXPECT_TRUE(store.options->setAdminPassword);
    EXPECT_EQ(store.options->stateDir, "/tmp/s");
}

TEST(GuardOptions, RefusesWhatItCannotServe) {
    const std::vector<std::vector<std::string>> refused{
        {"g", "--user", "kid"},
        {"g", "--display", ":1"},
        {"g", "--user", "kid", "--display", ":1", "--port", "0"},
        {"g", "--user", "kid", "--display", ":1", "--port", "70000"},
        {"g", "--user", "kid", "--display", ":1", "--port", "12x"},
        {"g", "--user", "kid", "--display", ":1", "--setenv", "=x"},
        {"g", "--user", "kid", "--display", ":1", "--setenv", "A B=x"},
        {"g", "--user", "kid", "--display", ":1", "--frobnicate", "x"},
        {"g", "--user", "kid", "--display"},
        {"g", "--user", "", "--display", ":1"},
        {"g", "--set-admin-password", "--set-classroom-pin"},
        {"g", "--user", "kid", "--display", ":1", "--runtime-dir"},
    };
    for (const auto& arguments : refused) {
        const auto parsed = GuardOptions::fromCommandLine(arguments);
        EXPECT_FALSE(parsed.options) << arguments.back();
        EXPECT_FALSE(parsed.error.empty()) << arguments.back();
    }
    // Neither: the guard follows logind.
    const auto logind = GuardOptions::fromCommandLine({"g"});
    ASSERT_TRUE(logind.options) << logind.error;
    EXPECT_TRUE(logind.options->user.empty());
    const auto help = GuardOptions::fromCommandLine({"g", "--help"});
    ASSERT_TRUE(help.options);
    EXPECT_TRUE(help.options->help);
}

TEST(GuardOptions, ReadsTheLaunchOptionsFileWordByWordWithoutComments) {
    EXPECT_EQ(GuardOptions::studentConfigArguments("# the room's settings\n--classroom-pin 1234  # B-204\n\n"
                                                   "\t--enable-tls\r\n--student-name  PC-07"),
              (std::vector<std::string>{"--classroom-pin", "1234", "--enable-tls", "--student-name", "PC-07"}));
    EXPECT_TRUE(GuardOptions::studentConfigArguments("").empty());
}

TEST(SessionEnvironment, TakesTheAuthorityFileAndTheWaylandDisplayOnly) {
    using namespace std::string_view_literals;
    const auto seen = parseSessionEnvironment("HOME=/home/kid\0XAUTHORITY=/run/user/1000/gdm/Xauthority\0"
                                              "WAYLAND_DISPLAY=wayland-1\0XAUTHORITY=\0"sv);
    EXPECT_EQ(seen.xauthority, "/run/user/1000/gdm/Xauthority");
    EXPECT_EQ(seen.waylandDisplay, "wayland-1");
    EXPECT_FALSE(parseSessionEnvironment("PATH=/bin"sv).xauthority);
}

// The student sees nothing of the guard's environment: only the session's, the socket's hand-over
// naming the child itself, its restart count, and what the guard was told to add.
TEST(StudentSupervisor, GivesTheStudentTheSessionsEnvironmentAndNothingOfItsOwn) {
    StudentSupervisor::Config config{.session = {.uid = 4242,
                                                 .gid = 4242,
                                                 .user = "kid",
                                                 .home = "/home/kid",
                                                 .display = ":7",
                                                 .xauthority = "/home/kid/.Xauthority",
                                                 .type = "x11",
                                                 .waylandDisplay = std::nullopt,
                                                 .id = ""},
                                     .program = "/usr/bin/tevorin-student",
                                     .arguments = {},
                                     .environment = {"TEVORIN_FORBID_POWER=1"},
                                     .listeningSocket = 5,
                                     .instanceSocket = 6};
    ::setenv("GUARDS_OWN_SECRET", "x", 1);
    const auto environment = StudentSupervisor::environmentFor(config, 321, 2);
    for (const char* wanted :
         {"HOME=/home/kid", "USER=kid", "DISPLAY=:7", "XAUTHORITY=/home/kid/.Xauthority", "XDG_SESSION_TYPE=x11",
          "LISTEN_PID=321", "LISTEN_FDS=2", "TEVORIN_GUARD_RESTARTS=2", "TEVORIN_FORBID_POWER=1"})
        EXPECT_NE(std::find(environment.begin(), environment.end(), wanted), environment.end()) << wanted;
    for (const auto& entry : environment)
        EXPECT_NE(entry.rfind("GUARDS_OWN_SECRET", 0), 0u) << entry;
    ::unsetenv("GUARDS_OWN_SECRET");

    config.session.type = "wayland";
    config.session.display.clear();
    config.session.waylandDisplay = "wayland-0";
    const auto wayland = StudentSupervisor::environmentFor(config, 321, 0);
    for (const char* wanted : {"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0"})
        EXPECT_NE(std::find(wayland.begin(), wayland.end(), wanted), wayland.end()) << wanted;
    EXPECT_TRUE(
        std::none_of(wayland.begin(), wayland.end(), [](const auto& e) { return e.rfind("DISPLAY=", 0) == 0; }));
}

} // namespace
} // namespace tevorin::guard
