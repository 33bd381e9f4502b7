// The desktop student on a real X server with two screens (started by scripts/start-test-services),
// checked the way a person would: from screenshots of each screen and from another X client that
// reports the keys it receives. One student start carries several checks; every wait polls what is
// on the screen, with a generous deadline for slow sanitizer builds.
#include "guard/Totp.hpp"
#include "kiosk/KioskConfig.hpp"
#include "platform_linux/JsonFilePreferenceStore.hpp"
#include "support/ChildProcess.hpp"
#include "support/Files.hpp"
#include "support/PngRead.hpp"
#include "support/Ports.hpp"
#include "support/TempDir.hpp"
#include "support/TestUser.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using tevorin::test_support::ChildProcess;
using tevorin::test_support::TempDir;

namespace {

struct Rgb {
    int r = -1, g = -1, b = -1;
    bool near(const Rgb& other, int tolerance = 12) const {
        return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance &&
               std::abs(b - other.b) <= tolerance;
    }
};

constexpr Rgb kLockBackground{13, 13, 18};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlack{0, 0, 0};
// A switch of the main window that is on; nothing else of an idle relay's window has this colour.
constexpr Rgb kSwitchOn{0x3D, 0xD6, 0x8C};

std::string testDisplay() {
    return tevorin::test_support::readFile("/run/tevorin-test-services/display").substr(0, 3);
}

class DesktopStudent : public ::testing::Test {
protected:
    void SetUp() override {
        display = testDisplay();
        ASSERT_EQ(display.size(), 3u) << "no test X server: run scripts/start-test-services";
        port = tevorin::test_support::freePort();
        // Each test starts from a keyboard without extra options, whatever an earlier run left.
        ChildProcess::run({"/usr/bin/setxkbmap", "-display", display, "-option", ""}, {}, 30s);
    }

    std::vector<std::string> env() const {
        return {"DISPLAY=" + display, "HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + dir.file("config"),
                "XDG_STATE_HOME=" + dir.file("state"), "XDG_RUNTIME_DIR=" + dir.path().string(),
                "TEVORIN_FORBID_POWER=1",
                // At exit the GL driver (unloaded by then, so its stacks cannot be named) and
                // libdbus keep allocations of their own; our code's leaks are checked by the unit
                // and integration tests.
                "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
    }

    std::unique_ptr<ChildProcess> startStudent(const std::vector<std::string>& extraEnv = {},
                                               const std::vector<std::string>& extraArguments = {}) {
        auto environment = env();
        environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> argv{TEVORIN_STUDENT_BINARY, "--student-name", "Desk", "--port", std::to_string(port)};
        argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
        auto student = std::make_unique<ChildProcess>(argv, environment, true);
        EXPECT_TRUE(student->waitForLine("正在監聽", 60s)) << "the desktop student did not start listening";
        return student;
    }

    void storeAdminPassword(const std::string& password) {
        std::filesystem::create_directories(dir.file("config/tevorin"));
        tevorin::platform::linux_impl::JsonFilePreferenceStore store(dir.file("config/tevorin/preferences.json"));
        tevorin::kiosk::KioskConfig config(store);
        ASSERT_FALSE(config.setAdminPassword(password, std::nullopt).has_value());
    }

    void teacher(const std::vector<std::string>& arguments) {
        auto [status, output] = teacherRun(arguments);
        ASSERT_EQ(status, 0) << output;
    }
    // Lock and unlock wait for the student's lock state; a sanitizer build may take a while.
    std::pair<int, std::string> teacherRun(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {TEVORIN_TEACHER_BINARY, "--timeout", "20"});
        return ChildProcess::run(arguments, {}, 60s, true);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    // A client of the test's own on screen 0 (an attacker's menu, a covering window).
    std::unique_ptr<ChildProcess> attacker(const std::string& program, const std::vector<std::string>& arguments,
                                           const std::string& ready) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto client = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"DISPLAY=" + display + ".0"}, true);
        EXPECT_TRUE(client->waitForLine(ready, 20s)) << program << " did not start";
        return client;
    }

    // The lock windows, found as an attacker would: the overlay that holds them is no child of the
    // root, so the ids of the student's client are tried one by one for windows titled "Tevorin".
    std::vector<std::string> lockWindowIds() const {
        auto [status, found] = ChildProcess::run({"/usr/bin/xdotool", "search", "--name", "^Tevorin 學生端$"},
                                                 {"DISPLAY=" + display + ".0"}, 30s);
        std::vector<std::string> ids;
        if (status != 0 || found.empty()) return ids;
        xcb_connection_t* c = xcb_connect((display + ".0").c_str(), nullptr);
        const std::uint32_t mask = xcb_get_setup(c)->resource_id_mask;
        const std::uint32_t base = static_cast<std::uint32_t>(std::stoul(found)) & ~mask;
        for (std::uint32_t id = base; id < base + 0x400; ++id) {
            auto* reply = xcb_get_property_reply(
                c, xcb_get_property(c, 0, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
            if (reply != nullptr &&
                std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply))) == "Tevorin")
                ids.push_back(std::to_string(id));
            std::free(reply);
        }
        xcb_disconnect(c);
        return ids;
    }

    // Typed 2 s after the lock: must reach no other client; the teacher's unlock then lets keys
    // through again, and `key` never arrived (X delivers a client's keys in order).
    void expectKeysHeldUntilUnlock(ChildProcess& xev, char key) {
        std::this_thread::sleep_for(2s);
        focusKeyWatcher();
        ASSERT_TRUE(xdotool({"key", std::string(1, key)}));
        unlockAndExpectKeysOnlyFromNowOn(xev, key);
    }

    std::unique_ptr<ChildProcess> streamColour(const std::string& colour) {
        return std::make_unique<ChildProcess>(std::vector<std::string>{TEVORIN_TEACHER_BINARY, "--color", colour,
                                                                       "--size", "320x180", "--duration", "300",
                                                                       "stream", "127.0.0.1:" + std::to_string(port)},
                                              std::vector<std::string>{}, true);
    }

    // One pixel of one X screen, read back from a screenshot of its root window.
    Rgb pixel(int screen, int x, int y) const {
        auto [status, bytes] =
            ChildProcess::run({"/usr/bin/import", "-display", display + "." + std::to_string(screen), "-window", "root",
                               "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"},
                              {}, 30s);
        // "0,0: (13,13,18)  #0D0D12  srgb(13,13,18)"
        Rgb rgb;
        const auto open = bytes.find(": (");
        if (status != 0 || open == std::string::npos ||
            std::sscanf(bytes.c_str() + open, ": (%d,%d,%d)", &rgb.r, &rgb.g, &rgb.b) != 3) {
            return {};
        }
        return rgb;
    }

    // Where screen 0 shows `colour`: the bounding box of those pixels and how many there are.
    struct Area {
        int left = 0, top = 0, right = -1, bottom = -1, pixels = 0;
        int centreX() const { return (left + right) / 2; }
        int centreY() const { return (top + bottom) / 2; }
    };
    Area areaOf(const Rgb& colour) const {
        const auto file = dir.file("screen.png");
        Area area;
        if (ChildProcess::run({"/usr/bin/import", "-display", display + ".0", "-window", "root", file}, {}, 30s)
                .first != 0) {
            return area;
        }
        const auto picture = tevorin::test_support::readPng(file);
        if (!picture) return area;
        area.left = picture->width;
        area.top = picture->height;
        for (int y = 0; y < picture->height; ++y) {
            for (int x = 0; x < picture->width; ++x) {
                const auto [r, g, b] = picture->rgbAt(x, y);
                if (!Rgb{r, g, b}.near(colour, 6)) continue;
                ++area.pixels;
                area.left = std::min(area.left, x);
                area.top = std::min(area.top, y);
                area.right = std::max(area.right, x);
                area.bottom = std::max(area.bottom, y);
            }
        }
        return area;
    }

    // Polls until every screen shows `colour` at the point.
    ::testing::AssertionResult bothScreensShow(const Rgb& colour, int x, int y,
                                               std::chrono::seconds timeout = 60s) const {
        Rgb first, second;
        if (waitUntil(timeout, [&] {
                first = pixel(0, x, y);
                second = pixel(1, x, y);
                return first.near(colour) && second.near(colour);
            })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "screen 0 shows (" << first.r << "," << first.g << "," << first.b << "), screen 1 (" << second.r
               << "," << second.g << "," << second.b << ")";
    }

    static bool waitUntil(std::chrono::seconds timeout, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(200ms);
        }
        return done();
    }

    bool xdotool(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return ChildProcess::run(argv, {"DISPLAY=" + display + ".0"}, 30s).first == 0;
    }

    // Off when the core keyboard's loaded keymap no longer switches terminals on any key.
    bool serverEscapeKeysOff() const {
        auto [status, output] = ChildProcess::run({"/usr/bin/xkbcomp", "-xkb", "-a", display, "-"}, {}, 30s);
        return status == 0 && output.find("SwitchScreen(") == std::string::npos;
    }

    // Another X client that prints the keys it receives; focused by window, as a student would click it.
    std::unique_ptr<ChildProcess> startKeyWatcher() {
        auto xev = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/stdbuf", "-oL", "/usr/bin/xev",
                                                                           "-display", display + ".0", "-geometry",
                                                                           "300x200+40+40", "-event", "keyboard"},
                                                  std::vector<std::string>{}, true);
        return xev;
    }
    // Only a mapped window can take the focus: the searches wait for a visible one.
    void focusKeyWatcher() { xdotool({"search", "--sync", "--onlyvisible", "--name", "Event Tester", "windowfocus"}); }
    // How xev reports a key, e.g. "keysym 0x62, b)".
    static std::string keysymText(char key) {
        char keysym[32];
        std::snprintf(keysym, sizeof keysym, "keysym 0x%x, %c)", static_cast<unsigned>(key), key);
        return keysym;
    }
    static bool received(ChildProcess& xev, char key, std::chrono::seconds timeout) {
        return xev.waitForLine(keysymText(key), timeout);
    }

    // The teacher unlocks; keys reach the key watcher again, and `swallowed`, typed while locked,
    // never did (X delivers a client's keys in order).
    void unlockAndExpectKeysOnlyFromNowOn(ChildProcess& xev, char swallowed) {
        teacher({"send", "127.0.0.1:" + std::to_string(port), "unlock"});
        ASSERT_TRUE(waitUntil(60s, [&] { return pixel(1, 5, 5).near(kBlack); }));
        focusKeyWatcher();
        ASSERT_TRUE(xdotool({"key", "e"}));
        ASSERT_TRUE(received(xev, 'e', 20s));
        for (const auto& line : xev.seen())
            EXPECT_EQ(line.find(keysymText(swallowed)), std::string::npos) << line;
    }

    TempDir dir;
    std::string display;
    std::uint16_t port = 0;
};

TEST_F(DesktopStudent, LocksBothScreensKeepsKeysShowsTheBroadcastReturnsAfterKillAndUnlocksWithThePassword) {
    storeAdminPassword("correct-horse");
    auto student = startStudent();
    auto xev = startKeyWatcher();
    focusKeyWatcher();
    ASSERT_TRUE(xdotool({"key", "a"}));
    ASSERT_TRUE(received(*xev, 'a', 20s)) << "the key watcher does not receive keys before the lock";

    teacher({"send", "127.0.0.1:" + std::to_string(port), "lock"});
    ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5)) << "the lock does not cover both screens";
    EXPECT_TRUE(waitUntil(30s, [&] { return serverEscapeKeysOff(); })) << "Ctrl+Alt+Fn still switches away";
    focusKeyWatcher();
    ASSERT_TRUE(xdotool({"key", "b"}));

    auto stream = streamColour("00ff00");
    ASSERT_TRUE(bothScreensShow(kGreen, 640, 360)) << "the broadcast does not show on both screens";

    // A crash or kill -9 while locked: the next start locks again by itself.
    student->signal(SIGKILL);
    student->waitForExit(10s);
    stream.reset();
    ASSERT_TRUE(bothScreensShow(kBlack, 5, 5)) << "the lock windows outlived the process";
    student = startStudent();
    ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5)) << "the lock did not come back after a restart";
    stream = streamColour("00ff00");
    ASSERT_TRUE(bothScreensShow(kGreen, 640, 360));

    // Emergency unlock: the panel opens over the broadcast; a wrong password closes it and blocks again.
    ASSERT_TRUE(xdotool({"key", "super+shift+u"}));
    ASSERT_TRUE(waitUntil(60s, [&] { return !pixel(0, 640, 360).near(kGreen); })) << "no unlock panel";
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "wrong-pass"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitUntil(60s, [&] { return pixel(0, 640, 360).near(kGreen); })) << "the panel stayed open";
    ASSERT_TRUE(xdotool({"key", "super+shift+u"}));
    ASSERT_TRUE(waitUntil(60s, [&] { return !pixel(0, 640, 360).near(kGreen); }));
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "correct-horse"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitUntil(60s, [&] { return !pixel(1, 5, 5).near(kGreen) && !pixel(1, 5, 5).near(kLockBackground); }))
        << "the right password did not unlock";
    EXPECT_TRUE(waitUntil(30s, [&] { return !serverEscapeKeysOff(); }))
        << "the user's keyboard options were not restored";

    // Keys reach other clients again, and the one typed while locked never did (X delivers in order).
    focusKeyWatcher();
    ASSERT_TRUE(xdotool({"key", "c"}));
    ASSERT_TRUE(received(*xev, 'c', 20s));
    for (const auto& line : xev->seen())
        EXPECT_EQ(line.find(keysymText('b')), std::string::npos) << line;

    // The teacher's unlock ends a lock too.
    teacher({"send", "127.0.0.1:" + std::to_string(port), "lock"});
    ASSERT_TRUE(bothScreensShow(kGreen, 640, 360));
    ASSERT_TRUE(pixel(0, 5, 5).near(kGreen));
    teacher({"send", "127.0.0.1:" + std::to_string(port), "unlock"});
    ASSERT_TRUE(waitUntil(60s, [&] { return !pixel(1, 5, 5).near(kGreen); }));
}

// The student at the keyboard against the guard, as its own unprivileged user: killing the
// receiver, writing a password of its own into its preferences, typing that password.
TEST_F(DesktopStudent, UnderTheGuardAKillOrTheUsersOwnPasswordDoesNotEndTheLockButTheAdministratorsCodesDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a user of its own needs root";
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    tevorin::test_support::TestUser user(dir.file("home"));
    ASSERT_TRUE(user.made()) << user.error();
    const auto program = dir.file("tevorin-student");
    std::filesystem::copy_file(TEVORIN_STUDENT_BINARY, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    const auto state = dir.file("state");
    auto [stored, storedOutput] =
        ChildProcess::run({"/bin/sh", "-c", "echo correct-horse | \"$0\" --state-dir \"$1\" --set-admin-password",
                           TEVORIN_GUARD_BINARY, state},
                          {}, 60s, true);
    ASSERT_EQ(stored, 0) << storedOutput;

    ChildProcess guard({TEVORIN_GUARD_BINARY,
                        "--user",
                        user.name(),
                        "--display",
                        display,
                        "--student",
                        program,
                        "--port",
                        std::to_string(port),
                        "--state-dir",
                        state,
                        "--runtime-dir",
                        dir.file("run"),
                        "--lock-key",
                        dir.file("guard-lock.pub"),
                        "--setenv",
                        "TEVORIN_FORBID_POWER=1",
                        "--setenv",
                        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
                        "--",
                        "--student-name",
                        "Desk"},
                       {}, true);
    ASSERT_TRUE(guard.waitForLine("正在監聽", 60s));
    teacher({"send", address(), "lock"});
    ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5));

    // The user's own file says: no lock, and a password the user knows.
    {
        std::filesystem::create_directories(user.home() + "/.config/tevorin");
        tevorin::platform::linux_impl::JsonFilePreferenceStore own(user.home() + "/.config/tevorin/preferences.json");
        tevorin::kiosk::KioskConfig config(own);
        ASSERT_FALSE(config.setAdminPassword("student-pass", std::nullopt).has_value());
        own.setBool(tevorin::kiosk::KioskConfig::kLockPersistedKey, false);
        ASSERT_EQ(ChildProcess::run({"/bin/chown", "-R", user.name() + ":", user.home()}, {}, 10s).first, 0);
    }
    const auto pid = [&] {
        auto [found, output] = ChildProcess::run({"/usr/bin/pgrep", "-u", user.name(), "-f", program}, {}, 10s);
        return found == 0 ? output.substr(0, output.find('\n')) : std::string();
    };
    const auto first = pid();
    ASSERT_FALSE(first.empty());
    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(user.run({"/bin/kill", "-9", first}).first, 0);
    ASSERT_TRUE(guard.waitForLine("the screens are covered until the student's lock is back", 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 1s) << "the screens were free for a second or more";
    EXPECT_TRUE(bothScreensShow(kLockBackground, 5, 5, 1s)) << "nothing covers the screens after the kill";
    // The new student puts its own lock up, then the guard's cover gives way to it.
    ASSERT_TRUE(guard.waitForLine("the screens are no longer covered", 60s));
    ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5));
    EXPECT_TRUE(waitUntil(30s, [&] { return serverEscapeKeysOff(); })) << "the new student's lock is not whole";
    // The student holds the input again (it took it once the cover let go), as the teacher hears.
    EXPECT_TRUE(waitUntil(60s, [&] {
        return teacherRun({"send", address(), "lock"}).second.find(R"("inputBlocked":true)") != std::string::npos;
    })) << "the new student does not hold the input";

    // The user's own password opens nothing; the administrator's does.
    ASSERT_TRUE(xdotool({"key", "super+shift+u"}));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "student-pass"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(guard.waitForLine("administrator password refused (differs)", 30s));
    ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5));
    ASSERT_TRUE(xdotool({"key", "super+shift+u"}));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "correct-horse"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    EXPECT_TRUE(waitUntil(60s, [&] { return pixel(1, 5, 5).near(kBlack); })) << "the right password did not unlock";

    // With one-time codes enrolled, the panel takes the code of the moment and no longer the password.
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    auto [enrolled, enrolOutput] = ChildProcess::run(
        {"/bin/sh", "-c", "echo \"$2\" | \"$0\" --state-dir \"$1\" --copy-totp", TEVORIN_GUARD_BINARY, state, secret},
        {}, 30s, true);
    ASSERT_EQ(enrolled, 0) << enrolOutput;
    EXPECT_NE(enrolOutput.find("otpauth://totp/Tevorin:"), std::string::npos) << enrolOutput;
    teacher({"send", address(), "lock"});
    ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5));
    const auto typeIntoPanel = [&](const std::string& text) {
        ASSERT_TRUE(xdotool({"key", "super+shift+u"}));
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(xdotool({"type", "--delay", "30", text}));
        ASSERT_TRUE(xdotool({"key", "Return"}));
    };
    typeIntoPanel("correct-horse");
    ASSERT_TRUE(guard.waitForLine("administrator password refused (differs)", 30s));
    ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5));
    const auto key = *tevorin::guard::totp::base32Decode(secret);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    typeIntoPanel(tevorin::guard::totp::code(key, tevorin::guard::totp::counterAt(now)));
    EXPECT_TRUE(waitUntil(60s, [&] { return pixel(1, 5, 5).near(kBlack); })) << "a valid code did not unlock";
    guard.signal(SIGTERM);
    EXPECT_EQ(guard.waitForExit(15s), 0);
}

TEST_F(DesktopStudent, WithoutAStoredPasswordTheEmergencyCombinationLeavesTheLockInForce) {
    auto student = startStudent();
    auto xev = startKeyWatcher();
    teacher({"send", "127.0.0.1:" + std::to_string(port), "lock"});
    ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5));
    ASSERT_TRUE(xdotool({"key", "super+shift+u"}));
    focusKeyWatcher();
    ASSERT_TRUE(xdotool({"key", "d"}));
    unlockAndExpectKeysOnlyFromNowOn(*xev, 'd');
}

// Any client can raise its own window, and a window manager raises the windows it manages when they
// are activated: the lock goes back on top, with no window manager and with one.
TEST_F(DesktopStudent, AWindowRaisedAboveTheLockDoesNotStayThere) {
    storeAdminPassword("correct-horse");
    auto student = startStudent();
    auto xev = startKeyWatcher();
    teacher({"send", "127.0.0.1:" + std::to_string(port), "lock"});
    ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5));
    const auto lockCoversKeyWatcher = [&] { return pixel(0, 150, 120).near(kLockBackground); };

    ASSERT_TRUE(xdotool({"search", "--sync", "--name", "Event Tester", "windowraise"}));
    EXPECT_TRUE(waitUntil(30s, lockCoversKeyWatcher)) << "a raised window stayed above the lock";

    ChildProcess windowManager({"/usr/bin/openbox", "--sm-disable"}, {"DISPLAY=" + display + ".0"}, true);
    // Activation needs the manager's hints on the root window; it sets them a moment after it starts.
    ASSERT_TRUE(waitUntil(30s, [&] {
        auto [status, hints] =
            ChildProcess::run({"/usr/bin/xprop", "-display", display + ".0", "-root", "_NET_SUPPORTED"}, {}, 30s);
        return status == 0 && hints.find("_NET_ACTIVE_WINDOW") != std::string::npos;
    })) << "the window manager did not start";
    ASSERT_TRUE(xdotool({"search", "--sync", "--name", "Event Tester", "windowactivate", "windowraise"}));
    EXPECT_TRUE(waitUntil(30s, lockCoversKeyWatcher)) << "a managed window stayed above the lock";

    // With the unlock panel open the desktop's shortcuts do not reach past the lock either: Alt+Tab
    // switches no window, and what is typed next goes to the panel.
    auto stream = streamColour("00ff00");
    ASSERT_TRUE(bothScreensShow(kGreen, 640, 360));
    ASSERT_TRUE(xdotool({"key", "super+shift+u"}));
    ASSERT_TRUE(waitUntil(60s, [&] { return !pixel(0, 640, 360).near(kGreen); })) << "no unlock panel";
    ASSERT_TRUE(xdotool({"key", "alt+Tab"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "wrong"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    unlockAndExpectKeysOnlyFromNowOn(*xev, 'w');
}

TEST_F(DesktopStudent, CtrlQAsksForThePasswordAndRefusesWithoutOne) {
    const auto pressCtrlQ = [&] {
        return xdotool({"search", "--sync", "--onlyvisible", "--name", "^Tevorin 學生端$", "windowfocus", "--sync"}) &&
               xdotool({"key", "ctrl+q"});
    };
    {
        auto student = startStudent();
        ASSERT_TRUE(pressCtrlQ());
        ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--name", "無法退出"}))
            << "no alert without a password";
        ASSERT_TRUE(xdotool({"key", "Return"}));
        EXPECT_FALSE(student->waitForExit(3s).has_value()) << "quit without a password";
    }
    storeAdminPassword("correct-horse");
    auto student = startStudent();
    ASSERT_TRUE(pressCtrlQ());
    ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--name", "需要密碼才能退出", "windowfocus", "--sync"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "correct-horse"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    EXPECT_EQ(student->waitForExit(60s), 0) << "the right password did not end the student";
}

// The relay card's switch, found by its colour while on: a click takes the node out of relay mode and
// the switch follows, a second click puts it back, as the node's own log says each time.
TEST_F(DesktopStudent, TheRelaySwitchOfTheMainWindowSwitchesTheNodeBothWays) {
    auto student = startStudent({}, {"--relay"});
    Area on;
    ASSERT_TRUE(waitUntil(60s, [&] { return (on = areaOf(kSwitchOn)).pixels > 200; }))
        << "no switch shows relay mode on (" << on.pixels << " pixels)";
    EXPECT_LT(on.right - on.left, 60) << "more than one switch is on";

    const auto click = [&] {
        return xdotool(
            {"mousemove", "--sync", std::to_string(on.centreX()), std::to_string(on.centreY()), "click", "1"});
    };
    ASSERT_TRUE(click());
    EXPECT_TRUE(student->waitForLine("已切回一般學生端模式", 30s));
    EXPECT_TRUE(waitUntil(30s, [&] { return areaOf(kSwitchOn).pixels == 0; })) << "the switch stayed on";

    ASSERT_TRUE(click());
    EXPECT_TRUE(student->waitForLine("已切換為中繼節點模式（port=" + std::to_string(port) + "）", 30s));
    EXPECT_TRUE(waitUntil(30s, [&] { return areaOf(kSwitchOn).pixels > 200; })) << "the switch did not come back on";
}

// In a Wayland session no client may take the input of the whole desktop, and only GNOME's
// compositor holds it for us: on another desktop (here: no GNOME Shell on the bus) the lock is
// refused and says why, instead of covering screens it cannot defend.
TEST_F(DesktopStudent, WhereInputCannotBeGrabbedTheLockIsRefusedWithTheFailureLineAndAnAlert) {
    auto student = startStudent({"XDG_SESSION_TYPE=wayland"});
    auto [status, output] = teacherRun({"send", "127.0.0.1:" + std::to_string(port), "lock"});
    EXPECT_EQ(status, 4) << output;
    EXPECT_NE(output.find(R"("locked":false)"), std::string::npos) << output;
    EXPECT_NE(output.find(R"("reason":"wayland-unsupported-desktop")"), std::string::npos) << output;
    EXPECT_TRUE(student->waitForLine("鎖定失敗：需要輔助功能權限", 30s));
    EXPECT_TRUE(student->waitForLine("鎖定失敗：此 Wayland 桌面不支援鎖定（僅支援 GNOME），請改用 X11 工作階段", 30s));
    EXPECT_TRUE(xdotool({"search", "--sync", "--name", "無法屏蔽本機輸入"})) << "no alert explains the refusal";
    EXPECT_TRUE(pixel(1, 5, 5).near(kBlack)) << "a screen was covered without the input blocked";
}

// Another program holds the input when "lock" arrives: an open menu (an override-redirect window
// with a grab) is taken over at once; a plain root grab held for 5 s is reported to the teacher,
// then the recovery. The windows cover both screens from the start either way.
TEST_F(DesktopStudent, ALockTakenWhileAnotherClientHoldsTheInputFailsClosedAndTellsTheTeacher) {
    auto student = startStudent();
    auto xev = startKeyWatcher();
    focusKeyWatcher();
    {
        auto menu = attacker(TEVORIN_GRAB_HOLDER, {"menu", "60"}, "grabbed");
        auto [status, output] = teacherRun({"send", address(), "lock"});
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find(R"("lockState":{"locked":true,"screensCovered":2,"screens":2,"inputBlocked":true,)"
                              R"("escapeKeysOff":true,"reason":"","guarded":false})"),
                  std::string::npos)
            << output;
        ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5));
        expectKeysHeldUntilUnlock(*xev, 'm');
    }
    {
        auto rootGrab = attacker(TEVORIN_GRAB_HOLDER, {"root", "5"}, "grabbed");
        auto lock = std::make_unique<ChildProcess>(
            std::vector<std::string>{TEVORIN_TEACHER_BINARY, "--timeout", "30", "send", address(), "lock"},
            std::vector<std::string>{}, true);
        EXPECT_TRUE(bothScreensShow(kLockBackground, 5, 5, 3s)) << "the screens were bare while the grab was held";
        EXPECT_TRUE(lock->waitForLine(
            R"("inputBlocked":false,"escapeKeysOff":true,"reason":"grab-held-by-other-client")", 30s));
        EXPECT_TRUE(lock->waitForLine(R"("inputBlocked":true,"escapeKeysOff":true,"reason":"")", 30s));
        EXPECT_EQ(lock->waitForExit(30s), 0);
        expectKeysHeldUntilUnlock(*xev, 'r');
    }
    EXPECT_TRUE(student->waitForLine("鎖定畫面已覆蓋，但鍵盤與滑鼠被其他程式佔用，持續重試封鎖", 5s));
    EXPECT_TRUE(student->waitForLine("鍵盤與滑鼠已重新封鎖", 5s));
}

// "unlock" wins over a lock that is still waiting for the input: nothing stays covered or grabbed,
// and nothing locks later when the other program lets go.
TEST_F(DesktopStudent, AnUnlockWhileTheLockWaitsForTheInputWins) {
    auto student = startStudent();
    auto xev = startKeyWatcher();
    auto rootGrab = attacker(TEVORIN_GRAB_HOLDER, {"root", "10"}, "grabbed");
    // The lock reports after its first second; the tool gives up while the grab is still held.
    auto [locked, lockOutput] = teacherRun({"--timeout", "6", "send", address(), "lock"});
    EXPECT_EQ(locked, 4) << lockOutput;
    EXPECT_NE(lockOutput.find("grab-held-by-other-client"), std::string::npos) << lockOutput;
    teacher({"send", address(), "unlock"});
    EXPECT_TRUE(rootGrab->waitForLine("released", 20s));
    std::this_thread::sleep_for(2s);
    // The bare root shows beside the main window (1080x700 at the top left of screen 0).
    EXPECT_TRUE(pixel(0, 1200, 710).near(kBlack)) << "screen 0 is still covered";
    EXPECT_TRUE(pixel(1, 5, 5).near(kBlack)) << "screen 1 is still covered";
    focusKeyWatcher();
    ASSERT_TRUE(xdotool({"key", "k"}));
    EXPECT_TRUE(received(*xev, 'k', 20s)) << "the input stayed grabbed";
    EXPECT_FALSE(std::filesystem::exists(dir.file("config/tevorin/preferences.json")) &&
                 tevorin::test_support::readFile(dir.file("config/tevorin/preferences.json"))
                         .find(R"("kiosk.lockPersisted":true)") != std::string::npos)
        << "the cancelled lock was persisted";
}

// Other clients may unmap, move and resize any window and raise their own over it: the lock windows
// are back within moments, from the server's own events, and a window raised every 10 ms never shows
// over the lock.
TEST_F(DesktopStudent, TheLockWindowsHoldTheirPlaceAgainstOtherClients) {
    auto student = startStudent();
    auto xev = startKeyWatcher();
    teacher({"send", address(), "lock"});
    ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5));
    const auto windows = lockWindowIds();
    ASSERT_EQ(windows.size(), 2u) << "one lock window per screen";
    const std::vector<std::vector<std::string>> attacks{
        {"windowunmap"}, {"windowmove", "400", "300"}, {"windowsize", "100", "100"}};
    for (const auto& attack : attacks) {
        for (const auto& window : windows) {
            auto argv = attack;
            argv.insert(argv.begin() + 1, window);
            EXPECT_TRUE(xdotool(argv)) << attack[0];
        }
        EXPECT_TRUE(bothScreensShow(kLockBackground, 5, 5, 5s)) << attack[0];
        EXPECT_TRUE(pixel(0, 1270, 710).near(kLockBackground)) << attack[0];
        EXPECT_TRUE(pixel(1, 1270, 710).near(kLockBackground)) << attack[0];
    }
    auto cover = attacker(TEVORIN_COVER_RAISER, {"6"}, "mapped");
    int green = 0;
    for (int shot = 0; shot < 20; ++shot) {
        if (pixel(0, 640, 360).near(kGreen) || pixel(0, 5, 5).near(kGreen)) ++green;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(green, 0) << "screenshots showing the raised window over the lock";
    auto [status, output] = teacherRun({"send", address(), "lock"});
    EXPECT_EQ(status, 0) << output;
    expectKeysHeldUntilUnlock(*xev, 'h');
}

// A second keyboard (its own master device) and a bogus XKB rules name on the root window: while
// locked, the second master types nowhere and no keyboard's loaded keymap can switch terminals or
// end the server; after the unlock the second master is back and the keymap is the user's, byte
// for byte.
TEST_F(DesktopStudent, ASecondKeyboardAndABrokenRulesNameDoNotGetPastTheLock) {
    const auto run = [&](std::vector<std::string> argv) {
        return ChildProcess::run(argv, {"DISPLAY=" + display + ".0"}, 30s, true);
    };
    const auto keymap = [&] { return run({"/usr/bin/xkbcomp", "-xkb", display + ".0", "-"}); };
    ASSERT_EQ(
        run({"/usr/bin/xprop", "-root", "-f", "_XKB_RULES_NAMES", "8s", "-set", "_XKB_RULES_NAMES", "no-such-rules"})
            .first,
        0);
    const auto dumpedKeymap = keymap();
    const auto& before = dumpedKeymap.second; // a plain name: the waits below capture it
    ASSERT_EQ(dumpedKeymap.first, 0) << before;
    ASSERT_NE(before.find("SwitchScreen"), std::string::npos) << "the test keymap has no escape keys to take";
    ASSERT_EQ(run({"/usr/bin/xinput", "create-master", "Kid"}).first, 0);
    auto student = startStudent();
    auto xev = startKeyWatcher();
    auto [found, xevWindow] = run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Event Tester"});
    ASSERT_EQ(found, 0);
    xevWindow = xevWindow.substr(0, xevWindow.find('\n'));

    auto [locked, output] = teacherRun({"send", address(), "lock"});
    EXPECT_EQ(locked, 0) << output;
    ASSERT_TRUE(bothScreensShow(kLockBackground, 5, 5));
    std::this_thread::sleep_for(2s);
    const auto [whileLocked, lockedKeymap] = keymap();
    EXPECT_EQ(whileLocked, 0);
    EXPECT_EQ(lockedKeymap.find("SwitchScreen"), std::string::npos);
    EXPECT_EQ(lockedKeymap.find("Terminate("), std::string::npos); // the action, not the keysym's name
    run({TEVORIN_MASTER_TYPIST, "Kid", xevWindow, "z"}); // no such master while locked, or typed into the void
    teacher({"send", address(), "unlock"});
    ASSERT_TRUE(waitUntil(60s, [&] { return pixel(1, 5, 5).near(kBlack); }));
    EXPECT_TRUE(waitUntil(30s, [&] { return keymap().second == before; })) << "the keymap did not come back";
    EXPECT_TRUE(waitUntil(30s, [&] {
        return run({"/usr/bin/xinput", "list", "--name-only"}).second.find("Kid keyboard") != std::string::npos;
    })) << "the second master did not come back";
    ASSERT_EQ(run({TEVORIN_MASTER_TYPIST, "Kid", xevWindow, "y"}).first, 0);
    EXPECT_TRUE(received(*xev, 'y', 20s)) << "the second master types nowhere after the unlock";
    for (const auto& line : xev->seen())
        EXPECT_EQ(line.find(keysymText('z')), std::string::npos) << line;
    run({"/usr/bin/xinput", "remove-master", "Kid keyboard"});
    run({"/usr/bin/xprop", "-root", "-remove", "_XKB_RULES_NAMES"});
}

} // namespace
