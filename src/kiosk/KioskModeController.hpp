#pragma once
// The desktop kiosk lock: lock windows on every display, local input blocked through the input
// interceptor, displays kept awake, the lock remembered across restarts, and the emergency unlock
// flow (Super+Shift+U, then the local administrator password) with its 60-second re-lock timer.
// Broadcast pictures go to the frame sink, whose surfaces the lock view shows.
// Taking the input grab may take up to a second and checking the password takes tens of
// milliseconds, so both finish asynchronously; the main thread never waits for them.
// Thread-safety: main thread only, except currentDeliveryGeneration() (any thread).
#include "kiosk/BroadcastFrameSink.hpp"
#include "kiosk/InputInterceptor.hpp"
#include "kiosk/KioskConfig.hpp"
#include "kiosk/KioskController.hpp"
#include "kiosk/LockSurfaces.hpp"
#include "platform/Executor.hpp"
#include "platform/Timer.hpp"
#include "util/LifetimeGuard.hpp"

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
        std::shared_ptr<BroadcastFrameSink> frames;
        platform::TimerFactory& timers;
        platform::ExecutorPtr mainExecutor;
        // Password checks and the persisted flag's writes (PBKDF2, the disk).
        platform::ExecutorPtr workerExecutor;
        // Explains that input cannot be blocked (the shell's alert).
        std::function<void()> promptInputPermission;
    };

    static constexpr double kRelockSeconds = 60;
    static constexpr double kHintSeconds = 5;
    static constexpr double kRestoreDelaySeconds = 1.2;

    static constexpr const char* kNoPasswordHint = "未設定本地管理員密碼，無法緊急解鎖；請由教師下發解鎖指令。";
    static constexpr const char* kEnterPasswordHint = "請輸入本地管理員密碼（60 秒內未輸入將自動重新鎖定）";
    static constexpr const char* kTimedOutHint = "已逾時，重新鎖定";
    static constexpr const char* kWrongPasswordHint = "密碼錯誤，已恢復鎖定（再次按 Super+Shift+U 重試）";
    static constexpr const char* kLockFailedLine = "鎖定失敗：需要輔助功能權限";
    static constexpr const char* kRestoreLine = "偵測到上次為鎖定狀態，自動恢復 Kiosk 鎖定";

    explicit KioskModeController(Dependencies dependencies);
    ~KioskModeController() override;

    void enterKiosk() override;
    void exitKiosk() override;
    bool isLocked() const override { return locked_; }
    void clearBroadcastImage() override { deps_.frames->clearBroadcastImage(); }
    std::uint64_t currentDeliveryGeneration() const override { return deps_.frames->currentDeliveryGeneration(); }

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
    void finishLocking(bool inputBlocked);
    void beginUnlockFlow();
    void reinstallBlocking();
    void setInputBlocked(bool blocked);
    void flashHint(std::string text);
    void persistLock(bool locked);
    void onScreensChanged();
    void onFocusLost();
    template <class Step> void later(Step step);

    Dependencies deps_;
    bool locked_ = false;
    bool locking_ = false; // the grab is being taken
    bool unlockRequested_ = false;
    bool inputBlocked_ = false;
    bool checkingPassword_ = false;
    std::optional<std::string> hint_;
    std::unique_ptr<platform::Timer> relockTimer_;
    std::unique_ptr<platform::Timer> hintTimer_;
    std::unique_ptr<platform::Timer> restoreTimer_;
    std::vector<util::ScopedConnection> connections_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Worker tasks use the configuration under this.
    const std::shared_ptr<util::LifetimeGuard> workerGuard_ = std::make_shared<util::LifetimeGuard>();
};

} // namespace tevorin::kiosk
