// The X server's escape keys against a private Xvfb changed with the real setxkbmap, and the
// decisions around it (what is saved, what is applied) with a scripted runner.
#include "platform/linux/X11ServerEscapeKeys.hpp"

#include "platform/fake/FakeProcessRunner.hpp"
#include "platform/linux/LinuxProcessRunner.hpp"
#include "support/PrivateXServer.hpp"
#include "support/TempDir.hpp"
#include "util/FileIO.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>

namespace tevorin::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::PrivateXServer;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(X11ServerEscapeKeysOptions, ReadsTheQueriedListAndBuildsTheLockedOne) {
    struct Case {
        std::string query;
        std::string previous;
        std::string locked;
    };
    const Case cases[] = {
        {"rules:      evdev\nmodel:      pc105\nlayout:     us\n", "", "srvrkeys:none"},
        {"layout:     de\noptions:    caps:escape\n", "caps:escape", "caps:escape,srvrkeys:none"},
        // The zap key option would survive srvrkeys:none; ours is never doubled and always last.
        {"options:    terminate:ctrl_alt_bksp,srvrkeys:none,compose:ralt\nlayout:     us", //
         "terminate:ctrl_alt_bksp,srvrkeys:none,compose:ralt", "compose:ralt,srvrkeys:none"},
        {"options:    grp:alt_shift_toggle, ctrl:nocaps\n", "grp:alt_shift_toggle,ctrl:nocaps",
         "grp:alt_shift_toggle,ctrl:nocaps,srvrkeys:none"},
    };
    for (const auto& c : cases) {
        const auto previous = X11ServerEscapeKeys::parseQueriedOptions(c.query);
        EXPECT_EQ(previous, c.previous) << c.query;
        EXPECT_EQ(X11ServerEscapeKeys::lockedOptions(previous), c.locked) << c.query;
    }
}

// A runner answering like setxkbmap on display :5 whose options are `options`, and keeping the
// last list applied as the server's.
struct ScriptedSetxkbmap {
    const std::vector<std::string> queryArgv{"setxkbmap", "-display", ":5", "-query"};
    std::shared_ptr<fake::FakeProcessRunner> runner = std::make_shared<fake::FakeProcessRunner>();
    void serverHas(const std::string& options) {
        ProcessResult query;
        query.status = ProcessResult::Status::exited;
        query.exitCode = 0;
        query.standardOutput =
            "rules:      evdev\nlayout:     us\n" + (options.empty() ? "" : "options:    " + options);
        runner->runResults[queryArgv] = query;
    }
    void accepts(const std::string& options) {
        ProcessResult done;
        done.status = ProcessResult::Status::exited;
        done.exitCode = 0;
        runner->runResults[{"setxkbmap", "-display", ":5", "-option", "", "-option", options}] = done;
    }
    // The last argument of the last command: the list it applied.
    std::string lastApplied() const { return runner->runs.empty() ? "" : runner->runs.back().back(); }
};

TEST(X11ServerEscapeKeysDecisions, WithoutADisplayNothingRuns) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    ::unsetenv("DISPLAY");
    TempDir state;
    ScriptedSetxkbmap setxkbmap;
    X11ServerEscapeKeys keys(setxkbmap.runner, "", state.file("xkb-options"));
    if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_FALSE(keys.disable());
    EXPECT_TRUE(keys.restore()) << "nothing was saved";
    EXPECT_TRUE(setxkbmap.runner->runs.empty());
}

TEST(X11ServerEscapeKeysDecisions, KeysGoOffEvenWhenTheirRecordCannotBeWrittenAndComeBackInThisRun) {
    TempDir state;
    std::ofstream(state.file("not-a-folder")) << "in the way\n";
    ScriptedSetxkbmap setxkbmap;
    setxkbmap.serverHas("caps:escape");
    setxkbmap.accepts("caps:escape,srvrkeys:none");
    setxkbmap.accepts("caps:escape");
    X11ServerEscapeKeys keys(setxkbmap.runner, ":5", state.file("not-a-folder/xkb-options"));
    ASSERT_TRUE(keys.disable());
    EXPECT_EQ(setxkbmap.lastApplied(), "caps:escape,srvrkeys:none");
    setxkbmap.serverHas("caps:escape,srvrkeys:none");
    ASSERT_TRUE(keys.disable());
    EXPECT_EQ(std::count(setxkbmap.runner->runs.begin(), setxkbmap.runner->runs.end(), setxkbmap.queryArgv), 1)
        << "the remembered list stays the user's";
    ASSERT_TRUE(keys.restore());
    EXPECT_EQ(setxkbmap.lastApplied(), "caps:escape");
}

TEST(X11ServerEscapeKeysDecisions, ABrokenRecordRestoresTheServerListWithoutOurOption) {
    TempDir state;
    std::ofstream(state.file("xkb-options")) << "caps:escape\nsecond line\n";
    ScriptedSetxkbmap setxkbmap;
    setxkbmap.serverHas("caps:escape,srvrkeys:none");
    setxkbmap.accepts("caps:escape");
    X11ServerEscapeKeys keys(setxkbmap.runner, ":5", state.file("xkb-options"));
    ASSERT_TRUE(keys.restore());
    EXPECT_EQ(setxkbmap.lastApplied(), "caps:escape");
    EXPECT_FALSE(std::filesystem::exists(state.file("xkb-options")));
}

TEST(X11ServerEscapeKeysDecisions, OurOptionLeftOnTheServerIsNotSavedAsTheUsers) {
    TempDir state;
    ScriptedSetxkbmap setxkbmap;
    setxkbmap.serverHas("caps:escape,srvrkeys:none");
    setxkbmap.accepts("caps:escape,srvrkeys:none");
    setxkbmap.accepts("caps:escape");
    X11ServerEscapeKeys keys(setxkbmap.runner, ":5", state.file("xkb-options"));
    ASSERT_TRUE(keys.disable());
    ASSERT_TRUE(keys.restore());
    EXPECT_EQ(setxkbmap.lastApplied(), "caps:escape");
}

// A display whose server accepts the connection and never answers.
class SilentDisplay {
public:
    SilentDisplay() {
        for (int number = 200; number < 300 && display_.empty(); ++number) {
            if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
            fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The abstract name X clients on Linux try first.
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            std::copy(name.begin(), name.end(), address.sun_path + 1);
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_.get(), 8) == 0)
                display_ = ":" + std::to_string(number);
        }
    }
    const std::string& display() const { return display_; }

private:
    tevorin::util::UniqueFd fd_;
    std::string display_;
};

TEST(X11ServerEscapeKeysDecisions, AServerThatDoesNotAnswerCannotHoldTheCaller) {
    SilentDisplay silent;
    ASSERT_FALSE(silent.display().empty());
    TempDir state;
    X11ServerEscapeKeys keys(std::make_shared<LinuxProcessRunner>(), silent.display(), state.file("xkb-options"),
                             300ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(keys.disable());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(std::filesystem::exists(state.file("xkb-options"))) << "nothing read, nothing saved";
}

class X11ServerEscapeKeysOnXvfb : public ::testing::Test {
protected:
    static constexpr const char* kUserOptions = "caps:escape,terminate:ctrl_alt_bksp";

    void SetUp() override {
        if (!server_.running()) {
            if (std::getenv("CI") != nullptr) FAIL() << "Xvfb could not be started";
            GTEST_SKIP() << "Xvfb not installed";
        }
        // The user's own settings: a layout that is not the server's default and options of their own.
        ASSERT_TRUE(run({"/usr/bin/setxkbmap", "-display", server_.display(), "-layout", "de", "-option", "", "-option",
                         kUserOptions})
                        .has_value());
        before_ = query();
        ASSERT_THAT(before_, HasSubstr("options:    " + std::string(kUserOptions)));
        ASSERT_THAT(key("FK01"), HasSubstr("XF86Switch_VT_1"));
        ASSERT_THAT(key("BKSP"), HasSubstr("Terminate_Server"));
    }

    std::optional<std::string> run(const std::vector<std::string>& argv) {
        auto [status, output] = ChildProcess::run(argv, {}, 10s);
        if (status != 0) return std::nullopt;
        return output;
    }
    std::string query() { return run({"/usr/bin/setxkbmap", "-display", server_.display(), "-query"}).value_or(""); }
    // The server's binding of one key, as xkbcomp prints it ("key <FK01> { ... };").
    std::string key(const std::string& name) {
        const auto keymap = run({"/usr/bin/xkbcomp", "-xkb", server_.display(), "-"}).value_or("");
        const auto start = keymap.find("key <" + name + ">");
        if (start == std::string::npos) return {};
        return keymap.substr(start, keymap.find("};", start) - start);
    }
    X11ServerEscapeKeys make() {
        return X11ServerEscapeKeys(std::make_shared<LinuxProcessRunner>(), server_.display(), stateFile());
    }
    std::string stateFile() const { return state_.file("tevorin/xkb-options"); }

    PrivateXServer server_;
    TempDir state_;
    std::string before_;
};

TEST_F(X11ServerEscapeKeysOnXvfb, DisableUnbindsTheServerKeysAndRestoreBringsTheUserSettingsBack) {
    auto keys = make();
    ASSERT_TRUE(keys.disable());
    ASSERT_TRUE(keys.disable()) << "a second call while off";
    const auto locked = query();
    EXPECT_THAT(locked, HasSubstr("options:    caps:escape,srvrkeys:none\n"));
    EXPECT_THAT(locked, HasSubstr("layout:     de\n")) << "the layout is the server's, not a default";
    EXPECT_THAT(key("FK01"), Not(HasSubstr("XF86Switch_VT_1")));
    EXPECT_THAT(key("FK01"), HasSubstr("F1"));
    EXPECT_THAT(key("BKSP"), Not(HasSubstr("Terminate_Server")));
    EXPECT_THAT(key("CAPS"), HasSubstr("Escape")) << "the user's other options stay in force";

    ASSERT_TRUE(keys.restore());
    EXPECT_EQ(query(), before_);
    EXPECT_THAT(key("FK01"), HasSubstr("XF86Switch_VT_1"));
    EXPECT_THAT(key("BKSP"), HasSubstr("Terminate_Server"));
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
    EXPECT_TRUE(keys.restore()) << "nothing left to restore";
    EXPECT_EQ(query(), before_);
}

TEST_F(X11ServerEscapeKeysOnXvfb, TheNextStartRestoresWhatACrashedRunLeftOff) {
    {
        auto crashed = make();
        ASSERT_TRUE(crashed.disable());
    }
    ASSERT_TRUE(std::filesystem::exists(stateFile()));
    ASSERT_THAT(query(), HasSubstr("srvrkeys:none"));
    auto next = make();
    ASSERT_TRUE(next.restore());
    EXPECT_EQ(query(), before_);
    EXPECT_THAT(key("FK01"), HasSubstr("XF86Switch_VT_1"));
}

} // namespace
} // namespace tevorin::platform::linux_impl
