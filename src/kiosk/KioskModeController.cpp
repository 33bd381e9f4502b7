#include "kiosk/KioskModeController.hpp"

#include "diag/DiagLog.hpp"
#include "platform/GuardedWork.hpp"

#include <algorithm>
#include <utility>

namespace tevorin::kiosk {

using protocol::LockStatePayload;

KioskModeController::KioskModeController(Dependencies dependencies)
    : deps_(std::move(dependencies)), relockTimer_(deps_.timers.makeTimer(deps_.mainExecutor)),
      hintTimer_(deps_.timers.makeTimer(deps_.mainExecutor)), restoreTimer_(deps_.timers.makeTimer(deps_.mainExecutor)),
      settleTimer_(deps_.timers.makeTimer(deps_.mainExecutor)) {
    connections_.emplace_back(deps_.interceptor.onEmergencyUnlockRequested.connect([this] { beginUnlockFlow(); }));
    connections_.emplace_back(deps_.interceptor.onPasswordEntered.connect(
        [this](const std::string& password) { passwordFromCompositor(password); }));
    connections_.emplace_back(
        deps_.interceptor.onActiveChanged.connect([this](bool active) { onInputActiveChanged(active); }));
    connections_.emplace_back(deps_.surfaces.onScreensChanged.connect([this] { onScreensChanged(); }));
    connections_.emplace_back(deps_.surfaces.onFocusLost.connect([this] { onFocusLost(); }));
    connections_.emplace_back(deps_.surfaces.onCoverageChanged.connect([this] {
        if (settled_) report();
    }));
}

KioskModeController::~KioskModeController() {
    for (auto* timer : {&relockTimer_, &hintTimer_, &restoreTimer_, &settleTimer_})
        (*timer)->cancel();
    workerGuard_->close();
}

void KioskModeController::enterKiosk() {
    if (locked_) {
        // Asked again: the teacher hears where the lock stands, changed or not.
        if (settled_) {
            lastReported_.reset();
            report();
        }
        return;
    }
    if (!deps_.interceptor.canEverGrab()) return refuseLock();
    refused_ = false;
    ++generation_;
    locked_ = true;
    settled_ = false;
    unlockRequested_ = false;
    inputBlocked_ = false;
    inputWarned_ = false;
    hint_.reset();
    lastReported_.reset();
    // Fail closed: the windows go up at once, before anything that may take time or fail.
    persistLock(true);
    if (deps_.engageKeepAlive) deps_.engageKeepAlive();
    deps_.surfaces.show();
    onChanged.emit();
    onLockStateChanged.emit(true);
    settleTimer_->startOnce(kSettleSeconds, [this] { settle(); });
    turnEscapeKeysOff();
}

std::string KioskModeController::refusalLine(const std::string& reason) {
    if (reason == LockStatePayload::kWaylandExtensionMissing)
        return "鎖定失敗：GNOME 鎖定擴充功能（tevorin-lock@tevorin.org）未安裝或未啟用";
    if (reason == LockStatePayload::kWaylandExtensionShadowed)
        return "鎖定失敗：GNOME 鎖定擴充功能被使用者目錄中的同名擴充功能取代";
    if (reason == LockStatePayload::kWaylandUnsupportedDesktop)
        return "鎖定失敗：此 Wayland 桌面不支援鎖定（僅支援 GNOME），請改用 X11 工作階段";
    return "鎖定失敗：" + reason;
}

// No client can ever grab input in this session (Wayland): no lock at all, and the user is told why.
void KioskModeController::refuseLock() {
    refused_ = true;
    if (deps_.promptInputPermission) deps_.promptInputPermission(deps_.interceptor.unavailableReason());
    onLog.emit(kLockFailedLine);
    if (const auto why = deps_.interceptor.unavailableReason(); !why.empty()) onLog.emit(refusalLine(why));
    lastReported_.reset();
    report();
}

// The keys go off before the grab is taken, so there is no moment with input held and the server
// still listening for Ctrl+Alt+Backspace. The worker runs them in order with every restore.
void KioskModeController::turnEscapeKeysOff() {
    if (!deps_.escapeKeys) {
        escapeKeysOff_ = true;
        deps_.interceptor.install();
        return;
    }
    deps_.workerExecutor->post([weak = std::weak_ptr<bool>(alive_), this, keys = deps_.escapeKeys,
                                main = deps_.mainExecutor, generation = generation_] {
        const bool off = keys->disable();
        platform::postGuarded(main, weak, [this, off, generation](bool&) {
            if (generation != generation_ || !locked_) return;
            escapeKeysOff_ = off;
            if (!off) {
                diag::DiagLog::log(kEscapeKeysOnLine);
                onLog.emit(kEscapeKeysOnLine);
            }
            if (!unlockRequested_) deps_.interceptor.install();
            if (settled_) report();
        });
    });
}

void KioskModeController::restoreEscapeKeys() {
    escapeKeysOff_ = false;
    if (!deps_.escapeKeys) return;
    deps_.workerExecutor->post([keys = deps_.escapeKeys] { keys->restore(); });
}

// The lock has had its moment: its state goes to the teacher whatever it is, and a grab still
// missing is said once.
void KioskModeController::settle() {
    if (!locked_ || settled_) return;
    settled_ = true;
    if (!inputBlocked_ && !unlockRequested_) warnInputNotBlocked();
    report();
}

void KioskModeController::onInputActiveChanged(bool active) {
    if (!locked_ || unlockRequested_) return;
    setInputBlocked(active);
    if (active) {
        if (std::exchange(inputWarned_, false)) {
            diag::DiagLog::log(kInputBlockedAgainLine);
            onLog.emit(kInputBlockedAgainLine);
        }
        // The escape keys were dealt with before the grab was tried: nothing is left to wait for.
        if (!settled_) {
            settleTimer_->cancel();
            settled_ = true;
        }
    } else if (settled_) {
        warnInputNotBlocked();
    }
    if (settled_) report();
}

// Once per outage, not once per retry.
void KioskModeController::warnInputNotBlocked() {
    if (std::exchange(inputWarned_, true)) return;
    diag::DiagLog::log(kInputNotBlockedLine);
    onLog.emit(kInputNotBlockedLine);
}

void KioskModeController::exitKiosk() {
    if (!locked_) {
        // Nothing to undo; the teacher still hears the state it asked about.
        lastReported_.reset();
        report();
        return;
    }
    // An unlock wins over a lock still being taken: pending work of that lock is dropped by the
    // generation, the attempts end, nothing stays grabbed.
    ++generation_;
    for (auto* timer : {&relockTimer_, &settleTimer_, &hintTimer_})
        (*timer)->cancel();
    deps_.interceptor.uninstall();
    deps_.surfaces.hide();
    locked_ = false;
    settled_ = false;
    persistLock(false);
    restoreEscapeKeys();
    if (deps_.releaseKeepAlive) deps_.releaseKeepAlive();
    unlockRequested_ = false;
    inputBlocked_ = false;
    inputWarned_ = false;
    hint_.reset();
    onChanged.emit();
    onLockStateChanged.emit(false);
    lastReported_.reset();
    report();
}

LockStatePayload KioskModeController::lockState() const {
    LockStatePayload state;
    state.locked = locked_;
    state.screens = deps_.surfaces.screenCount();
    state.screensCovered = locked_ ? deps_.surfaces.coveredCount() : 0;
    // Where the compositor holds the lock its cover is what covers the displays.
    if (const auto covered = deps_.interceptor.screensCoveredByCompositor(); locked_ && covered)
        state.screensCovered = std::min(*covered, state.screens);
    state.inputBlocked = locked_ && inputBlocked_;
    state.escapeKeysOff = locked_ && escapeKeysOff_;
    if (refused_ && !locked_) {
        const auto why = deps_.interceptor.unavailableReason();
        state.reason = why.empty() ? std::string(LockStatePayload::kWayland) : why;
    } else if (!locked_) {
        state.reason.clear();
    } else if (unlockRequested_) {
        state.reason = LockStatePayload::kUnlockPanelOpen;
    } else if (!inputBlocked_) {
        state.reason = LockStatePayload::kGrabHeldByOtherClient;
    } else if (state.screensCovered < state.screens) {
        state.reason = LockStatePayload::kScreensNotCovered;
    } else if (!escapeKeysOff_) {
        state.reason = LockStatePayload::kEscapeKeysOn;
    }
    return state;
}

// Tells the teacher, once per distinct state.
void KioskModeController::report() {
    auto state = lockState();
    if (lastReported_ == state) return;
    lastReported_ = state;
    onLockStateReport.emit(state);
}

void KioskModeController::restoreLockIfNeeded() {
    if (locked_) return;
    // The flag is read off the main thread: the store may have to load the file.
    deps_.workerExecutor->post([weak = std::weak_ptr<bool>(alive_), this, guard = workerGuard_, &config = deps_.config,
                                main = deps_.mainExecutor] {
        bool persisted = false;
        if (!guard->run([&] { persisted = config.isLockPersisted(); }) || !persisted) return;
        platform::postGuarded(main, weak, [this](bool&) {
            if (locked_) return;
            restoreTimer_->startOnce(kRestoreDelaySeconds, [this] {
                if (locked_) return;
                onLog.emit(kRestoreLine);
                enterKiosk();
            });
        });
    });
}

void KioskModeController::requestEmergencyUnlock() {
    beginUnlockFlow();
}

void KioskModeController::beginUnlockFlow() {
    if (!locked_ || unlockRequested_) return;
    if (!deps_.config.hasAdminPassword()) {
        flashHint(kNoPasswordHint);
        return;
    }
    unlockRequested_ = true;
    // Local input works again so that the password can be typed; the lock window holds it. A
    // compositor's panel is inside its own hold, which stays.
    if (!deps_.interceptor.showsOwnUnlockPanel()) {
        deps_.interceptor.uninstall();
        inputBlocked_ = false;
    }
    inputWarned_ = false;
    flashHint(kEnterPasswordHint);
    if (settled_) report();
    relockTimer_->startOnce(kRelockSeconds, [this] {
        if (!locked_) return;
        unlockRequested_ = false;
        holdInputAgain();
        flashHint(kTimedOutHint);
    });
}

void KioskModeController::submitUnlock(std::string password, std::function<void(bool)> done) {
    if (!locked_ || !unlockRequested_ || checkingPassword_) {
        if (done) done(false);
        return;
    }
    checkingPassword_ = true;
    deps_.workerExecutor->post([weak = std::weak_ptr<bool>(alive_), this, guard = workerGuard_, &config = deps_.config,
                                main = deps_.mainExecutor, password = std::move(password),
                                done = std::move(done)]() mutable {
        bool right = false;
        if (!guard->run([&] { right = config.verify(password); })) return;
        std::fill(password.begin(), password.end(), '\0');
        platform::postGuarded(main, weak, [this, right, done = std::move(done)](bool&) {
            checkingPassword_ = false;
            if (right && locked_) {
                exitKiosk();
            } else if (locked_) {
                // A wrong password ends the flow at once; the combination starts it again.
                relockTimer_->cancel();
                unlockRequested_ = false;
                holdInputAgain();
                flashHint(kWrongPasswordHint);
            }
            if (done) done(right);
        });
    });
}

// The compositor's panel: the password is checked as the lock view's would be, and the verdict
// goes back to the panel.
void KioskModeController::passwordFromCompositor(std::string password) {
    if (!locked_) return;
    if (!unlockRequested_) beginUnlockFlow();
    if (!unlockRequested_) {
        deps_.interceptor.answerPassword(false, kNoPasswordHint);
        return;
    }
    submitUnlock(std::move(password), [this](bool right) {
        deps_.interceptor.answerPassword(right, right ? std::string() : std::string(kWrongPasswordHint));
    });
}

// The unlock panel closed without unlocking: input is held again, retried without end.
void KioskModeController::holdInputAgain() {
    if (!locked_) return;
    deps_.interceptor.install(); // a grab had at once arrives through onInputActiveChanged
    if (settled_) report();
}

void KioskModeController::setInputBlocked(bool blocked) {
    if (inputBlocked_ == blocked) return;
    inputBlocked_ = blocked;
    onChanged.emit();
}

void KioskModeController::flashHint(std::string text) {
    hint_ = text;
    onChanged.emit();
    // A newer hint restarts the clock; only the hint shown now is cleared.
    hintTimer_->startOnce(kHintSeconds, [this, text = std::move(text)] {
        if (hint_ != text) return;
        hint_.reset();
        onChanged.emit();
    });
}

void KioskModeController::persistLock(bool locked) {
    deps_.workerExecutor->post([guard = workerGuard_, &config = deps_.config, locked] {
        guard->run([&] { config.setLockPersisted(locked); });
    });
}

void KioskModeController::onScreensChanged() {
    // While the password is being typed the windows stay as they are.
    if (locked_ && !unlockRequested_) deps_.surfaces.show();
    if (settled_) report();
}

void KioskModeController::onFocusLost() {
    if (!locked_) return;
    deps_.surfaces.raise();
}

} // namespace tevorin::kiosk
