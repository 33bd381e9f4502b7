/*
 * Checks QuitGuard's quit decision through a ScriptedPrompter that logs each prompt call in order
 * and returns a set answer, with a password check that accepts only "secret-pw". By the table,
 * prior authorization or a system power-off passes with no prompt, and no configured password
 * refuses with the hint. Otherwise the password is asked for: a wrong one adds an error, and a
 * cancelled prompt refuses with no error.
 */
#include "kiosk/QuitGuard.hpp"

#include <gtest/gtest.h>

using namespace tevorin::kiosk;

namespace {

class ScriptedPrompter final : public QuitPrompter {
public:
    void showCannotQuit(const std::string& hint) override { events.push_back("cannot:" + hint); }
    std::optional<std::string> askQuitPassword(const std::string& appName) override {
        events.push_back("ask:" + appName);
        return answer;
    }
    void showWrongPassword() override { events.push_back("wrong"); }

    std::optional<std::string> answer;
    std::vector<std::string> events;
};

// One row: authorization, power-off, whether a password is configured and the prompt's answer,
// then the expected decision and prompt events.
struct QuitCase {
    const char* name;
    bool authorized;
    bool powerOff;
    bool configured;
    std::optional<std::string> answer;
    bool allowed;
    std::vector<std::string> events;
};

class QuitDecision : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitDecision, FollowsTheRules) {
    const auto& param = GetParam();
    ScriptedPrompter prompter;
    prompter.answer = param.answer;
    QuitGuard guard(prompter, [&] { return param.powerOff; });
    if (param.authorized) guard.authorizeQuit();
    const bool allowed = guard.shouldAllowQuit(
        quit_texts::kAppName, param.configured, [](const std::string& p) { return p == "secret-pw"; },
        quit_texts::kNotConfiguredHint);
    EXPECT_EQ(allowed, param.allowed);
    EXPECT_EQ(prompter.events, param.events);
}

const std::string kAsk = std::string("ask:") + quit_texts::kAppName;
const std::string kCannot = std::string("cannot:") + quit_texts::kNotConfiguredHint;

INSTANTIATE_TEST_SUITE_P(
    Cases, QuitDecision,
    ::testing::Values(QuitCase{"NoPasswordRefusesWithHint", false, false, false, std::nullopt, false, {kCannot}},
                      QuitCase{"SystemRestartPassesSilently", false, true, true, std::nullopt, true, {}},
                      QuitCase{"AfterTeacherShutdownPassesSilently", true, false, false, std::nullopt, true, {}},
                      QuitCase{"RightPassword", false, false, true, std::string("secret-pw"), true, {kAsk}},
                      QuitCase{
                          "WrongPasswordShowsError", false, false, true, std::string("nope"), false, {kAsk, "wrong"}},
                      QuitCase{"CancelledPrompt", false, false, true, std::nullopt, false, {kAsk}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuitGuard, AuthorisationIsOneWay) {
    ScriptedPrompter prompter;
    // A null power-off callback reads as no power-off; authorizing twice leaves the guard
    // authorized.
    QuitGuard guard(prompter, nullptr);
    EXPECT_FALSE(guard.isAuthorizedToQuit());
    EXPECT_FALSE(guard.isSystemPowerOffRequest());
    guard.authorizeQuit();
    guard.authorizeQuit();
    EXPECT_TRUE(guard.isAuthorizedToQuit());
}

TEST(QuitGuard, PromptText) {
    // Pins the whole prompt, with the app name quoted inside it.
    EXPECT_EQ(quit_texts::passwordPromptText("Tevorin 學生端"),
              "「Tevorin 學生端」已啟用退出保護。\n請輸入密碼以允許退出。\n\n（系統關機 / 重新啟動不受此限制）");
}

} // namespace
