// GNOME on Wayland: the lock reports its escape keys off only when every virtual terminal switch is
// off in dconf, as the package sets them.
#include "platform_linux/GnomeEscapeKeys.hpp"

#include "fakes/FakeProcessRunner.hpp"

#include <gtest/gtest.h>

namespace tevorin::platform::linux_impl {
namespace {

std::string dump(int skip = 0, const std::string& value = "@as []") {
    std::string out = "[/]\n";
    for (int n = 1; n <= GnomeEscapeKeys::kSessionSwitches; ++n)
        if (n != skip) out += "switch-to-session-" + std::to_string(n) + "=" + (n == 1 ? value : "@as []") + "\n";
    return out;
}

TEST(GnomeEscapeKeys, OffOnlyWhenEverySwitchIsOff) {
    EXPECT_TRUE(GnomeEscapeKeys::allSwitchesOff(dump()));
    EXPECT_FALSE(GnomeEscapeKeys::allSwitchesOff(dump(1))) << "unset: the default switches";
    EXPECT_FALSE(GnomeEscapeKeys::allSwitchesOff(dump(12)));
    EXPECT_FALSE(GnomeEscapeKeys::allSwitchesOff(dump(0, "['<Primary><Alt>F1']")));
    EXPECT_FALSE(GnomeEscapeKeys::allSwitchesOff(""));
    // Another key that ends in the name does not count.
    std::string shifted = dump(1) + "xswitch-to-session-1=@as []\n";
    EXPECT_FALSE(GnomeEscapeKeys::allSwitchesOff(shifted));

    auto processes = std::make_shared<fake::FakeProcessRunner>();
    GnomeEscapeKeys keys(processes);
    EXPECT_FALSE(keys.disable()) << "no dconf: not known to be off";
    ProcessResult answer;
    answer.status = ProcessResult::Status::exited;
    answer.exitCode = 0;
    answer.standardOutput = dump();
    processes->runResults[{"dconf", "dump", "/org/gnome/mutter/wayland/keybindings/"}] = answer;
    EXPECT_TRUE(keys.disable());
    EXPECT_TRUE(keys.restore());
}

} // namespace
} // namespace tevorin::platform::linux_impl
