// The login item's systemd user unit, written under a temporary XDG_CONFIG_HOME.
#include "platform_linux/SystemdLoginItem.hpp"

#include "support/TempDir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tevorin::platform::linux_impl {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets XDG_CONFIG_HOME pointing at a config folder inside its temporary folder, which is
// not created up front; TearDown puts the previous value back or unsets the variable.
class SystemdLoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before overwriting, since an unset variable and a set one are restored
        // differently.
        if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previous_ = previous;
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    }
    void TearDown() override {
        if (previous_) {
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    std::string config() const { return temp_.file("config"); }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Sorted, because directory iteration order is unspecified.
    static std::vector<std::string> entries(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir temp_;
    std::optional<std::string> previous_;
};

TEST_F(SystemdLoginItemTest, EnableInstallsTheRunningBinaryForTheGraphicalSessionAndDisableRemovesIt) {
    SystemdLoginItem item;
    const fs::path folder = config() + "/systemd/user";
    const fs::path unit = folder / "tevorin-student.service";
    const fs::path link = folder / "graphical-session.target.wants/tevorin-student.service";
    EXPECT_EQ(item.unitPath(), unit.string());
    EXPECT_FALSE(item.isEnabled());

    // A second item whose locator names another binary writes first, so the later enable must
    // overwrite the same unit rather than add one.
    SystemdLoginItem olderInstall({}, [] { return std::optional<std::string>("/opt/old/tevorin-student"); });
    ASSERT_EQ(olderInstall.enable(), std::nullopt);
    ASSERT_EQ(item.enable(), std::nullopt) << "enabling again rewrites the same unit";
    EXPECT_TRUE(item.isEnabled());
    // Exactly the unit and the wants folder: no temporary or duplicate file is left beside them.
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"graphical-session.target.wants", "tevorin-student.service"}));
    EXPECT_EQ(entries(link.parent_path()), std::vector<std::string>{"tevorin-student.service"});

    const auto text = read(unit);
    // The default locator is expected to give the running binary's resolved path, the target of
    // /proc/self/exe.
    const auto self = fs::canonical("/proc/self/exe").string();
    // Newlines on both sides require the whole ExecStart line to be exactly that path.
    EXPECT_THAT(text, HasSubstr("\nExecStart=" + self + "\n"));
    EXPECT_THAT(text, Not(HasSubstr("/opt/old")));
    for (const auto* line :
         {"[Unit]\n", "\nDescription=Tevorin student receiver\n", "\nPartOf=graphical-session.target\n",
          "\nAfter=graphical-session.target\n", "\n[Service]\n", "\nRestart=always\n", "\nRestartSec=5\n",
          "\n[Install]\n", "\nWantedBy=graphical-session.target\n"})
        EXPECT_THAT(text, HasSubstr(line));
    ASSERT_TRUE(fs::is_symlink(link));
    // The wants link points at the unit by its absolute path.
    EXPECT_EQ(fs::read_symlink(link), unit);

    item.disable();
    EXPECT_FALSE(item.isEnabled());
    // symlink_status, so a dangling link would still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(unit));
    item.disable(); // nothing left: errors are ignored
}

TEST(SystemdLoginItemWord, PathsBecomeOneProgramWordOrAreRefused) {
    struct Case {
        std::string path;
        std::optional<std::string> word;
    };
    // A space quotes the path as a whole, a percent sign is doubled because systemd reads % as a
    // specifier, a dollar sign and non-ASCII letters stay as they are, and a newline, single
    // quote, backslash or byte that is not valid UTF-8 makes the path refused.
    const Case cases[] = {
        {"/usr/bin/tevorin-student", "/usr/bin/tevorin-student"},
        {"/opt/Tevorin Student/tevorin-student", "\"/opt/Tevorin Student/tevorin-student\""},
        {"/opt/100%/tevorin-student", "/opt/100%%/tevorin-student"},
        {"/opt/$HOME/tevorin-student", "/opt/$HOME/tevorin-student"},
        {"/opt/學生/tevorin-student", "/opt/學生/tevorin-student"},
        {"/opt/a\nExecStartPre=/bin/rm/tevorin-student", std::nullopt},
        {"/opt/it's/tevorin-student", std::nullopt},
        {"/opt/a\\b/tevorin-student", std::nullopt},
        {"/opt/\xff/tevorin-student", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemdLoginItem::execStartWord(c.path), c.word) << c.path;
}

TEST_F(SystemdLoginItemTest, FailuresAreReportedAndLeaveNothingEnabled) {
    const auto someBinary = [] { return std::optional<std::string>("/usr/bin/tevorin-student"); };
    struct Case {
        const char* name;
        std::function<void(const fs::path& config)> prepare;
        SystemdLoginItem::ExecutableLocator locate;
        std::string configHome; // empty: the temporary one
        std::string error;      // expected within the answer
    };
    // Cases cover a missing or relative executable, a path the word builder refuses, a config home
    // under /proc, and a file or folder already occupying the config home, unit or link path.
    const Case cases[] = {
        {"no executable", [](const fs::path&) {}, [] { return std::optional<std::string>(); }, "",
         std::string(LoginItem::kNoExecutableError)},
        {"relative executable", [](const fs::path&) {}, [] { return std::optional<std::string>("tevorin"); }, "",
         std::string(LoginItem::kNoExecutableError)},
        {"unusable path", [](const fs::path&) {}, [] { return std::optional<std::string>("/opt/a\"b/tevorin"); }, "",
         "/opt/a\"b/tevorin"},
        {"folder nobody may write", [](const fs::path&) {}, someBinary, "/proc/tevorin-config", "/proc/tevorin-config"},
        {"config home is a file", [](const fs::path& config) { std::ofstream(config) << "x"; }, someBinary, "",
         "Not a directory"},
        {"unit path is a folder",
         [](const fs::path& config) { fs::create_directories(config / "systemd/user/tevorin-student.service/x"); },
         someBinary, "", "tevorin-student.service"},
        {"link path is a folder",
         [](const fs::path& config) {
             fs::create_directories(config / "systemd/user/graphical-session.target.wants/tevorin-student.service/x");
         },
         someBinary, "", "graphical-session.target.wants/tevorin-student.service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no config folder, so one case's leftovers cannot mask another's
        // failure.
        fs::remove_all(config());
        c.prepare(config());
        SystemdLoginItem item(c.configHome, c.locate);
        const auto error = item.enable();
        ASSERT_TRUE(error);
        EXPECT_THAT(*error, HasSubstr(c.error));
        EXPECT_FALSE(item.isEnabled());
        // No wants link may be left behind, whichever step failed.
        EXPECT_FALSE(fs::is_symlink(item.wantsLinkPath()));
    }
}

} // namespace
} // namespace tevorin::platform::linux_impl
