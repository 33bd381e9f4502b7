#pragma once
// The quit guard's dialogs. The desktop shell shows real modal alerts; tests use a scripted fake.
// Thread-safety: called on the main thread only.
#include <optional>
#include <string>

namespace tevorin::kiosk {

class QuitPrompter {
public:
    virtual ~QuitPrompter() = default;
    // Warning "無法退出" with the hint and one button "好".
    virtual void showCannotQuit(const std::string& hint) = 0;
    // Warning "需要密碼才能退出" with a secure field; the entered text when "退出" was chosen, else none.
    virtual std::optional<std::string> askQuitPassword(const std::string& appName) = 0;
    // Critical "密碼錯誤" / "無法退出。請再試一次。".
    virtual void showWrongPassword() = 0;
};

namespace quit_texts {
inline constexpr const char* kAppName = "Tevorin 學生端";
inline constexpr const char* kCannotQuitTitle = "無法退出";
inline constexpr const char* kNotConfiguredHint =
    "尚未設定管理員密碼。\n請先在「狀態視窗 → 進階設定 → 管理員密碼」設定，才能退出。";
inline constexpr const char* kPasswordRequiredTitle = "需要密碼才能退出";
inline constexpr const char* kPasswordPlaceholder = "退出密碼";
inline constexpr const char* kQuitButton = "退出";
inline constexpr const char* kCancelButton = "取消";
inline constexpr const char* kOKButton = "好";
inline constexpr const char* kWrongPasswordTitle = "密碼錯誤";
inline constexpr const char* kWrongPasswordText = "無法退出。請再試一次。";
// The informative text of the password prompt for the given application name.
inline std::string passwordPromptText(const std::string& appName) {
    return "「" + appName + "」已啟用退出保護。\n請輸入密碼以允許退出。\n\n（系統關機 / 重新啟動不受此限制）";
}
} // namespace quit_texts

} // namespace tevorin::kiosk
