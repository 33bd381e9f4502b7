/*
 * Tests ApplicationLocator, which resolves an application ID to a desktop entry found in an
 * ordered list of folders and reports the entry's path and argument vector. The fixture builds a
 * locator over temporary "home" then "system" folders. It uses a fake process runner whose
 * installed list decides TryExec checks. Tests cover search order, which entries count as
 * launchable, refusal of IDs that could reach other paths, and the default folder list derived
 * from XDG variables.
 */
#include "device/ApplicationLocator.hpp"
#include "fakes/FakeProcessRunner.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace tevorin;
using device::ApplicationLocator;

namespace {

class ApplicationLocatorTest : public ::testing::Test {
protected:
    void write(const std::string& dir, const std::string& fileName, const std::string& text) {
        std::filesystem::create_directories(temp.path() / dir);
        std::ofstream(temp.path() / dir / fileName) << text;
    }
    // A fresh locator is built on every call, so entries written after an earlier call are still
    // seen. The folder order, home before system, decides which copy of a duplicate ID wins.
    ApplicationLocator locator() const {
        return ApplicationLocator({temp.file("home"), temp.file("system")}, processes);
    }

    test_support::TempDir temp;
    platform::fake::FakeProcessRunner processes;
};

TEST_F(ApplicationLocatorTest, FindsTheIdWithOrWithoutSuffixInTheFirstFolderHoldingIt) {
    write("system", "org.gnome.Calculator.desktop", "[Desktop Entry]\nType=Application\nExec=gnome-calculator\n");
    write("home", "firefox-esr.desktop", "[Desktop Entry]\nType=Application\nExec=firefox-esr %u\n");
    // The same file name in the later folder is ignored, which is why the expected argv is
    // firefox-esr and not "shadowed".
    write("system", "firefox-esr.desktop", "[Desktop Entry]\nType=Application\nExec=shadowed\n");

    auto calculator = locator().find("org.gnome.Calculator");
    ASSERT_TRUE(calculator);
    EXPECT_EQ(calculator->entryPath, temp.file("system") + "/org.gnome.Calculator.desktop");
    EXPECT_EQ(calculator->argv, std::vector<std::string>{"gnome-calculator"});

    // The .desktop suffix is optional in the ID, and the %u field code is dropped from the
    // command.
    auto firefox = locator().find("firefox-esr.desktop");
    ASSERT_TRUE(firefox);
    EXPECT_EQ(firefox->argv, std::vector<std::string>{"firefox-esr"});
    EXPECT_FALSE(locator().find("org.gnome.Missing"));
}

TEST_F(ApplicationLocatorTest, HiddenEntriesLaunchButMissingTryExecAndOtherTypesDoNot) {
    write("system", "hidden.desktop", "[Desktop Entry]\nType=Application\nHidden=true\nNoDisplay=true\nExec=h\n");
    write("system", "tryexec.desktop", "[Desktop Entry]\nType=Application\nTryExec=not-installed\nExec=t\n");
    write("system", "present.desktop", "[Desktop Entry]\nType=Application\nTryExec=present-tool\nExec=p\n");
    write("system", "link.desktop", "[Desktop Entry]\nType=Link\nURL=https://example.com\n");
    write("system", "badexec.desktop", "[Desktop Entry]\nType=Application\nExec=\"open\n");
    // TryExec is resolved against this list. tryexec.desktop names a tool absent from it, so that
    // entry counts as missing.
    processes.installed = {"present-tool"};

    // Hidden and NoDisplay do not stop a launch. A missing TryExec tool or a non-Application type
    // makes find() report nothing. An unmatched quote still finds the entry, but with an empty
    // argv.
    EXPECT_TRUE(locator().find("hidden"));
    EXPECT_FALSE(locator().find("tryexec"));
    EXPECT_TRUE(locator().find("present"));
    EXPECT_FALSE(locator().find("link"));
    auto bad = locator().find("badexec");
    ASSERT_TRUE(bad) << "a malformed Exec line is a launch failure, not an unknown application";
    EXPECT_TRUE(bad->argv.empty());
}

TEST_F(ApplicationLocatorTest, RefusesIdsThatCouldNameOtherPaths) {
    // A file reachable by each refused ID exists, so only the refusal can keep it from being found.
    write("system", "x.desktop", "[Desktop Entry]\nType=Application\nExec=x\n");
    // Writing with an empty folder puts escape.desktop in the temporary root, one level above
    // system, where "../escape" would reach it.
    write("", "escape.desktop", "[Desktop Entry]\nType=Application\nExec=escape\n");
    write("system/sub", "inner.desktop", "[Desktop Entry]\nType=Application\nExec=inner\n");
    // The embedded NUL is built with an explicit length of 2 because a plain literal would end at
    // the NUL and produce just "x".
    const std::string refused[] = {"",    "../escape",           "..",    "sub/inner", "/etc/passwd",
                                   "x\n", std::string("x\0", 2), "x\x7f", "x\t"};
    for (const auto& id : refused) {
        EXPECT_FALSE(ApplicationLocator::isAcceptableID(id)) << id;
        EXPECT_FALSE(locator().find(id)) << id;
    }
    EXPECT_TRUE(ApplicationLocator::isAcceptableID("org.gnome.Calculator"));
    EXPECT_TRUE(locator().find("x"));
}

TEST(ApplicationLocatorDefaults, FollowXdgDataDirectoriesAndIgnoreRelativeOnes) {
    // The old values are copied into strings first because the pointer from getenv may not survive
    // later setenv calls. EXPECT failures do not return, so the restore at the end always runs.
    auto restore = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    const char* oldHome = std::getenv("XDG_DATA_HOME");
    const char* oldDirs = std::getenv("XDG_DATA_DIRS");
    const std::string savedHome = oldHome ? oldHome : "";
    const std::string savedDirs = oldDirs ? oldDirs : "";

    setenv("XDG_DATA_HOME", "/data/home", 1);
    // The relative entry is dropped, and the remaining absolute entries keep their order after the
    // data home.
    setenv("XDG_DATA_DIRS", "/a:relative:/b", 1);
    EXPECT_EQ(ApplicationLocator::defaultDirectories("/home/u"),
              (std::vector<std::string>{"/data/home/applications", "/a/applications", "/b/applications"}));
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DATA_DIRS");
    // With both variables unset, the defaults are the home's .local/share, then /usr/local/share,
    // then /usr/share, each with "applications" appended.
    EXPECT_EQ(ApplicationLocator::defaultDirectories("/home/u"),
              (std::vector<std::string>{"/home/u/.local/share/applications", "/usr/local/share/applications",
                                        "/usr/share/applications"}));

    restore("XDG_DATA_HOME", oldHome ? savedHome.c_str() : nullptr);
    restore("XDG_DATA_DIRS", oldDirs ? savedDirs.c_str() : nullptr);
}

} // namespace
