#pragma once
// The desktop's modal dialogs: the quit guard's prompts and the alert shown when local input cannot
// be blocked.
// Thread-safety: GUI thread only.
#include "kiosk/QuitPrompter.hpp"
#include "platform/Executor.hpp"

#include <functional>
#include <string>

namespace tevorin::shell {

namespace input_permission_texts {
inline constexpr const char* kTitle = "無法屏蔽本機輸入";
inline constexpr const char* kText =
    "學生端需要在 X11 桌面工作階段中獨佔鍵盤與滑鼠，才能在鎖定時屏蔽本機輸入，緊急解鎖（Super+Shift+U）也依賴這項能力。"
    "請改用 X11 工作階段登入（Wayland 不允許），並關閉正在佔用鍵盤的程式後重新鎖定。";
inline constexpr const char* kLaterButton = "稍後";
} // namespace input_permission_texts

class ShellQuitPrompter final : public kiosk::QuitPrompter {
public:
    void showCannotQuit(const std::string& hint) override;
    std::optional<std::string> askQuitPassword(const std::string& appName) override;
    void showWrongPassword() override;
};

// Non-modal: the main loop keeps running while it is open. One at a time.
void showInputPermissionAlert(const std::string& reason = {});

// Runs `work` on `worker` and keeps the GUI responsive (a local event loop) until it is done; for the
// few answers a modal flow must wait for, such as a password check.
bool waitForWorker(const platform::ExecutorPtr& worker, std::function<bool()> work);

} // namespace tevorin::shell
