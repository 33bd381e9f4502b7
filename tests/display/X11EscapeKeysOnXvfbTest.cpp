// The X server's escape keys switched off and back on in the keymaps a private Xvfb has loaded,
// with its rules property set to garbage (which breaks anything that goes through the rules
// files). Checked with xkbcomp's dump of every keyboard and with the zap key itself: on Xvfb,
// Ctrl+Alt+Backspace bound to Terminate ends the server.
#include "platform_linux/X11ServerEscapeKeys.hpp"

#include "display/RequireTool.hpp"
#include "support/PrivateXServer.hpp"
#include "support/TempDir.hpp"
#include "support/X11Tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace tevorin::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using test_support::PrivateXServer;
using test_support::TempDir;
using test_support::X11Tools;
using ::testing::HasSubstr;
using ::testing::Not;

class X11EscapeKeysOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        TEVORIN_REQUIRE(server_.running(), "Xvfb could not be started");
        for (const auto* program :
             {"/usr/bin/xinput", "/usr/bin/xkbcomp", "/usr/bin/setxkbmap", "/usr/bin/xprop", "/usr/bin/xdotool"})
            TEVORIN_REQUIRE_PROGRAM(program);
        const auto display = server_.display();
        // The user's keymap binds the zap key; the second keyboard has a layout of its own, and its F1
        // an action of its own beside the terminal switch (which a write through its master would
        // overwrite).
        ASSERT_TRUE(x_.succeeds({"/usr/bin/setxkbmap", "-display", display, "-option", "terminate:ctrl_alt_bksp"}));
        const auto second = deviceId("Xvfb keyboard");
        ASSERT_TRUE(x_.succeeds({"/usr/bin/setxkbmap", "-display", display, "-device", second, "-layout", "de",
                                 "-option", "terminate:ctrl_alt_bksp"}));
        ASSERT_TRUE(giveF1AnActionOfItsOwn(second));
        // A student's bogus rules: from here on nothing can go through the rules files.
        ASSERT_TRUE(x_.succeeds({"/usr/bin/xprop", "-display", display, "-root", "-f", "_XKB_RULES_NAMES", "8s", "-set",
                                 "_XKB_RULES_NAMES", "no-such-rules"}));
        ASSERT_FALSE(x_.succeeds({"/usr/bin/setxkbmap", "-display", display, "-option", "srvrkeys:none"}))
            << "the rules are broken";
        keyboards_ = x_.keyboardIds();
        keyboards_.push_back(0); // the core keyboard as clients ask for it
        ASSERT_GE(keyboards_.size(), 4u) << "two masters' worth of keyboards and the core one";
        for (const int id : keyboards_) {
            before_.push_back(x_.keymap(id, false));
            beforeAll_.push_back(x_.keymap(id, true));
            ASSERT_THAT(beforeAll_.back(), HasSubstr("SwitchScreen(")) << "keyboard " << id;
            ASSERT_THAT(beforeAll_.back(), HasSubstr("Terminate()")) << "keyboard " << id;
        }
    }

    std::string deviceId(const std::string& name) const {
        for (const auto& device : x_.devices()) {
            if (device.name == name) return std::to_string(device.id);
        }
        return "none";
    }
    bool giveF1AnActionOfItsOwn(const std::string& device) const {
        auto keymap = x_.keymap(std::stoi(device), false);
        const auto start = keymap.find("key <FK01> {");
        const auto end = keymap.find("};", start);
        if (start == std::string::npos || end == std::string::npos) return false;
        keymap.replace(start, end - start,
                       "key <FK01> {\n        type= \"CTRL+ALT\",\n"
                       "        symbols[Group1]= [ F1, F1, F1, F1, XF86Switch_VT_1 ],\n"
                       "        actions[Group1]= [ SetMods(modifiers=Shift), NoAction(), NoAction(), NoAction(), "
                       "SwitchScreen(screen=1,!same) ]\n    ");
        const auto file = state_.file("second-keyboard.xkb");
        std::ofstream(file) << keymap;
        return x_.succeeds({"/usr/bin/xkbcomp", "-w", "0", "-i", device, file, server_.display()}) &&
               x_.keymap(std::stoi(device), true).find("SetMods(modifiers=Shift") != std::string::npos;
    }
    X11ServerEscapeKeys make() const { return X11ServerEscapeKeys(server_.display(), stateFile()); }
    std::string stateFile() const { return state_.file("tevorin/xkb-escape-actions"); }
    bool pressZapKey() const { return x_.succeeds({"/usr/bin/xdotool", "key", "ctrl+alt+BackSpace"}); }

    void expectEveryKeymapAsBefore() const {
        for (std::size_t i = 0; i < keyboards_.size(); ++i) {
            EXPECT_EQ(x_.keymap(keyboards_[i], false), before_[i]) << "keyboard " << keyboards_[i];
            EXPECT_EQ(x_.keymap(keyboards_[i], true), beforeAll_[i]) << "keyboard " << keyboards_[i];
        }
    }

    PrivateXServer server_;
    X11Tools x_{server_.display()};
    TempDir state_;
    std::vector<int> keyboards_;
    std::vector<std::string> before_, beforeAll_;
};

TEST_F(X11EscapeKeysOnXvfb, DisableTakesTheEscapeActionsOutOfEveryKeyboardAndRestorePutsBackTheSameBytes) {
    auto keys = make();
    ASSERT_TRUE(keys.disable());
    for (const int id : keyboards_) {
        const auto keymap = x_.keymap(id, true);
        EXPECT_THAT(keymap, Not(HasSubstr("SwitchScreen("))) << "keyboard " << id;
        EXPECT_THAT(keymap, Not(HasSubstr("Terminate("))) << "keyboard " << id;
        EXPECT_THAT(keymap, Not(HasSubstr("Private("))) << "keyboard " << id;
        EXPECT_THAT(keymap, HasSubstr("XF86Switch_VT_1")) << "the keys keep their symbols";
    }
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::stat(stateFile().c_str(), &file), 0);
    ASSERT_EQ(::stat(state_.file("tevorin").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    ASSERT_TRUE(pressZapKey());
    EXPECT_FALSE(server_.endsWithin(1s)) << "the zap key still ends the server";
    ASSERT_TRUE(keys.disable()) << "a second call while off";

    ASSERT_TRUE(keys.restore());
    expectEveryKeymapAsBefore();
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
    EXPECT_TRUE(keys.restore()) << "nothing left to restore";
    pressZapKey(); // xdotool fails when the server ends under it
    EXPECT_TRUE(server_.endsWithin(10s)) << "the zap key is bound again";
}

TEST_F(X11EscapeKeysOnXvfb, TheNextStartRestoresWhatACrashedRunLeftOff) {
    {
        auto crashed = make();
        ASSERT_TRUE(crashed.disable());
    }
    ASSERT_THAT(x_.keymap(0, true), Not(HasSubstr("Terminate(")));
    auto next = make();
    ASSERT_TRUE(next.restore());
    expectEveryKeymapAsBefore();
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
}

// A keyboard that appears while the keys are off (plugged in, or an XTEST keyboard of a new
// master) comes with the server's default keymap; the next disable() takes care of it.
TEST_F(X11EscapeKeysOnXvfb, AKeyboardThatAppearsWhileOffIsTakenCareOfByTheNextDisable) {
    auto keys = make();
    ASSERT_TRUE(keys.disable());
    ASSERT_TRUE(x_.xinput({"create-master", "extra"}));
    const auto added = std::stoi(deviceId("extra XTEST keyboard"));
    const auto addedBefore = x_.keymap(added, true);
    ASSERT_THAT(addedBefore, HasSubstr("SwitchScreen(")) << "a new keyboard's keymap switches terminals";
    ASSERT_TRUE(keys.disable());
    for (const int id : {0, added, std::stoi(deviceId("Xvfb keyboard"))})
        EXPECT_THAT(x_.keymap(id, true), Not(HasSubstr("SwitchScreen("))) << "keyboard " << id;
    ASSERT_TRUE(keys.restore());
    expectEveryKeymapAsBefore();
    EXPECT_EQ(x_.keymap(added, true), addedBefore);
}

TEST_F(X11EscapeKeysOnXvfb, KeysGoOffEvenWhenTheirRecordCannotBeWrittenAndComeBackInTheSameRun) {
    std::ofstream(state_.file("in-the-way")) << "a file where the folder should be\n";
    X11ServerEscapeKeys keys(server_.display(), state_.file("in-the-way/xkb-escape-actions"));
    ASSERT_TRUE(keys.disable());
    EXPECT_THAT(x_.keymap(0, true), Not(HasSubstr("Terminate(")));
    ASSERT_TRUE(keys.restore());
    expectEveryKeymapAsBefore();
}

} // namespace
} // namespace tevorin::platform::linux_impl
