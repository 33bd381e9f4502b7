/*
 * Tests DesktopEntry. parse reads keys only from the [Desktop Entry] group and yields nothing when
 * that group is absent. commandLine turns the Exec value into an argument vector, or nullopt when
 * the value cannot be used.
 */
#include "device/DesktopEntry.hpp"

#include <gtest/gtest.h>

using tevorin::device::DesktopEntry;
using Args = std::vector<std::string>;

namespace {

TEST(DesktopEntry, ReadsOnlyTheDesktopEntryGroup) {
    // CRLF endings, spaces around the equals sign and the \s escape are all accepted. Localised
    // keys such as Name[de] are skipped. When a key repeats, the first value wins. Keys after the
    // next group header, such as Icon here, are ignored.
    auto entry = DesktopEntry::parse("# comment\r\n"
                                     "[Desktop Entry]\r\n"
                                     "Type = Application\r\n"
                                     "Name=Text\\sEditor\n"
                                     "Name[de]=Texteditor\n"
                                     "Exec=first\n"
                                     "Exec=second\n"
                                     "TryExec=gedit\n"
                                     "Hidden=true\n"
                                     "NoDisplay=true\n"
                                     "[Desktop Action new]\n"
                                     "Icon=wrong\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "Application");
    EXPECT_EQ(entry->name, "Text Editor");
    EXPECT_EQ(entry->exec, "first");
    EXPECT_EQ(entry->tryExec, "gedit");
    EXPECT_TRUE(entry->icon.empty());
    EXPECT_TRUE(entry->hidden);
    EXPECT_TRUE(entry->noDisplay);
    EXPECT_FALSE(DesktopEntry::parse("[Other]\nExec=x\n"));
}

struct ExecCase {
    const char* exec;
    std::optional<Args> expected;
};

class ExecLine : public ::testing::TestWithParam<ExecCase> {};

// Each case is the Exec value as written in the file, so both escaping levels apply.
TEST_P(ExecLine, BecomesAnArgumentVector) {
    // Name and Icon are set so %c and %i have values to expand. %k expands to the path passed to
    // commandLine.
    auto entry =
        DesktopEntry::parse(std::string("[Desktop Entry]\nName=My App\nIcon=my-icon\nExec=") + GetParam().exec + "\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->commandLine("/apps/my.desktop"), GetParam().expected) << GetParam().exec;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecLine,
    ::testing::Values(
        ExecCase{"gnome-calculator", Args{"gnome-calculator"}}, ExecCase{"  firefox-esr   %u  ", Args{"firefox-esr"}},
        ExecCase{"app %f %F %u %U %d %D %n %N %v %m", Args{"app"}}, ExecCase{"app --file=%f", Args{"app", "--file="}},
        ExecCase{"app %i", Args{"app", "--icon", "my-icon"}},
        ExecCase{"app --title=%c %k", Args{"app", "--title=My App", "/apps/my.desktop"}},
        ExecCase{"app 100%%", Args{"app", "100%"}},
        ExecCase{"\"/opt/My App/run\" \"a b\" c", Args{"/opt/My App/run", "a b", "c"}},
        ExecCase{R"(sh -c "echo \\$HOME \\"q\\" \\`x\\`")", Args{"sh", "-c", "echo $HOME \"q\" `x`"}},
        ExecCase{R"(app "back\\\\slash")", Args{"app", "back\\slash"}}, ExecCase{"app a\\sb", Args{"app", "a", "b"}},
        ExecCase{"app $(rm -rf ~) ; ls | cat", Args{"app", "$(rm", "-rf", "~)", ";", "ls", "|", "cat"}},
        ExecCase{"app \"\"", Args{"app", ""}}, ExecCase{"app \"unterminated", std::nullopt},
        ExecCase{"app %z", std::nullopt}, ExecCase{"app %", std::nullopt}, ExecCase{"%U", std::nullopt},
        ExecCase{"", std::nullopt}));

} // namespace
