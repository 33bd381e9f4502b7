#pragma once
// The desktop kiosk lock: lock windows on every display, local input blocked through the input
// interceptor, the display server's escape keys off, displays kept awake, the lock remembered
// across restarts, and the emergency unlock flow (Super+Shift+U, then the local administrator
// password) with its 60-second re-lock timer. Broadcast pictures go to the frame sink, whose
// surfaces the lock view shows.
// The lock fails closed: the windows cover every display the moment "lock" arrives, whether or not
// input can be had yet; the escape keys go off before the grab is taken; a grab that cannot be had
// is tried again for as long as the lock lasts. The teacher is told the true state of each part
// (lockState()), once the lock has settled and at every change; an unlock always wins over a lock
// still being taken.
// Thread-safety: main thread only.
#include "kiosk/InputInterceptor.hpp"
#include "kiosk/KioskConfig.hpp"
#include "kiosk/KioskController.hpp"
#include "kiosk/LockSurfaces.hpp"
#include "platform/Executor.hpp"
#include "platform/ServerEscapeKeys.hpp"
#include "platform/Timer.hpp"
#include "util/LifetimeGuard.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::kiosk {

class KioskModeController final : public KioskController {
public:
    struct Dependencies {
        KioskConfig& config;
        InputInterceptor& interceptor;
        LockSurfaces& surfaces;
        // The displays stay awake while locked (a reference of the display keep-alive).
        std::function<void()> engageKeepAlive;
        std::function<void()> releaseKeepAlive;
        platform::TimerFactory& timers;
        platform::ExecutorPtr mainExecutor;
        // Password checks, the persisted flag's writes and the escape keys (PBKDF2, the disk, the
        // display server): a serial worker, so they keep their order.
        platform::ExecutorPtr workerExecutor;
        // Explains that input cannot be blocked in this session (the shell's alert).
        // `reason`: the lock state's code where the session says why (empty: no grab at all).
        std::function<void(const std::string& reason)> promptInputPermission;
        // The display server's own escape keys; none: the server has none to switch off.
        std::shared_ptr<platform::ServerEscapeKeys> escapeKeys = nullptr;
    };

    static constexpr double kRelockSeconds = 60;
    static constexpr double kHintSeconds = 5;
    static constexpr double kRestoreDelaySeconds = 1.2;
    // How long a lock may take before its state is reported whatever it is.
    static constexpr double kSettleSeconds = 1.0;

    static constexpr const char* kNoPasswordHint = "未設定本地管理員密碼，無法緊急解鎖；請由教師下發解鎖指令。";
    static constexpr const char* kEnterPasswordHint = "請輸入本地管理員密碼（60 秒內未輸入將自動重新鎖定）";
    static constexpr const char* kTimedOutHint = "已逾時，重新鎖定";
    static constexpr const char* kWrongPasswordHint = "密碼錯誤，已恢復鎖定（再次按 Super+Shift+U 重試）";
    static constexpr const char* kLockFailedLine = "鎖定失敗：需要輔助功能權限";
    static constexpr const char* kRestoreLine = "偵測到上次為鎖定狀態，自動恢復 Kiosk 鎖定";
    static constexpr const char* kInputNotBlockedLine = "鎖定畫面已覆蓋，但鍵盤與滑鼠被其他程式佔用，持續重試封鎖";
    static constexpr const char* kInputBlockedAgainLine = "鍵盤與滑鼠已重新封鎖";
    static constexpr const char* kEscapeKeysOnLine =
        "無法停用 X 伺服器緊急鍵（Ctrl+Alt+Fn、Ctrl+Alt+Backspace），鎖定照常進行";

    // The in-app log's line for a lock refused for `reason` (the lock state's code).
    static std::string refusalLine(const std::string& reason);

    explicit KioskModeController(Dependencies dependencies);
    ~KioskModeController() override;

    void enterKiosk() override;
    void exitKiosk() override;
    bool isLocked() const override { return locked_; }
    protocol::LockStatePayload lockState() const override;

    // Locks again 1.2 s after start when the lock was in force when the program last stopped.
    void restoreLockIfNeeded();
    // The lock view's unlock button: the same as Super+Shift+U.
    void requestEmergencyUnlock();
    // The lock view's password field; `done(true)` once unlocked, `done(false)` when the password
    // was wrong (input is blocked again). Ignored unless the unlock flow is open.
    void submitUnlock(std::string password, std::function<void(bool)> done = nullptr);

    bool unlockRequested() const { return unlockRequested_; }
    bool isInputBlocked() const { return inputBlocked_; }
    const std::optional<std::string>& unlockHint() const { return hint_; }
    // After every change of the state above; the lock view and the windows redraw from it.
    util::Signal<> onChanged;

private:
    void refuseLock();
    void turnEscapeKeysOff();
    void restoreEscapeKeys();
    void settle();
    void onInputActiveChanged(bool active);
    void beginUnlockFlow();
    void holdInputAgain();
    void setInputBlocked(bool blocked);
    void report();
    void flashHint(std::string text);
    void persistLock(bool locked);
    void onScreensChanged();
    void onFocusLost();
    void warnInputNotBlocked();
    void passwordFromCompositor(std::string password);

    Dependencies deps_;
    bool locked_ = false;
    bool settled_ = false; // the lock's first state has been reported
    bool unlockRequested_ = false;
    bool inputBlocked_ = false;
    bool escapeKeysOff_ = false;
    bool inputWarned_ = false; // the line about missing input has been written for this outage
    bool checkingPassword_ = false;
    bool refused_ = false;         // the last lock was refused: no client can grab here
    std::uint64_t generation_ = 0; // advanced by every lock and unlock
    std::optional<std::string> hint_;
    std::optional<protocol::LockStatePayload> lastReported_;
    std::unique_ptr<platform::Timer> relockTimer_;
    std::unique_ptr<platform::Timer> hintTimer_;
    std::unique_ptr<platform::Timer> restoreTimer_;
    std::unique_ptr<platform::Timer> settleTimer_;
    std::vector<util::ScopedConnection> connections_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Worker tasks use the configuration under this.
    const std::shared_ptr<util::LifetimeGuard> workerGuard_ = std::make_shared<util::LifetimeGuard>();
};

} // namespace tevorin::kiosk
