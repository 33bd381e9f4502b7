#include "kiosk/KioskModeController.hpp"

#include <algorithm>
#include <utility>

namespace tevorin::kiosk {

KioskModeController::KioskModeController(Dependencies dependencies)
    : deps_(std::move(dependencies)), relockTimer_(deps_.timers.makeTimer(deps_.mainExecutor)),
      hintTimer_(deps_.timers.makeTimer(deps_.mainExecutor)),
      restoreTimer_(deps_.timers.makeTimer(deps_.mainExecutor)) {
    connections_.emplace_back(deps_.interceptor.onEmergencyUnlockRequested.connect([this] { beginUnlockFlow(); }));
    connections_.emplace_back(deps_.surfaces.onScreensChanged.connect([this] { onScreensChanged(); }));
    connections_.emplace_back(deps_.surfaces.onFocusLost.connect([this] { onFocusLost(); }));
}

KioskModeController::~KioskModeController() {
    relockTimer_->cancel();
    hintTimer_->cancel();
    restoreTimer_->cancel();
    workerGuard_->close();
}

// On the next turn of the main loop, and only while this controller exists.
template <class Step> void KioskModeController::later(Step step) {
    deps_.mainExecutor->post([weak = std::weak_ptr<bool>(alive_), step = std::move(step)]() mutable {
        if (weak.lock()) step();
    });
}

void KioskModeController::enterKiosk() {
    if (locked_ || locking_) return;
    locking_ = true;
    deps_.interceptor.install([weak = std::weak_ptr<bool>(alive_), this](bool installed) {
        if (!weak.lock()) return;
        locking_ = false;
        if (!installed) {
            // Input cannot be blocked: no lock at all, and the user is told why.
            setInputBlocked(false);
            if (deps_.promptInputPermission) deps_.promptInputPermission();
            onLog.emit(kLockFailedLine);
            return;
        }
        finishLocking(true);
    });
}

void KioskModeController::finishLocking(bool inputBlocked) {
    if (locked_) return;
    inputBlocked_ = inputBlocked;
    locked_ = true;
    unlockRequested_ = false;
    hint_.reset();
    persistLock(true);
    if (deps_.engageKeepAlive) deps_.engageKeepAlive();
    deps_.surfaces.show();
    onChanged.emit();
    onLockStateChanged.emit(true);
}

void KioskModeController::exitKiosk() {
    if (!locked_) return;
    relockTimer_->cancel();
    deps_.interceptor.uninstall();
    deps_.surfaces.hide();
    locked_ = false;
    persistLock(false);
    if (deps_.releaseKeepAlive) deps_.releaseKeepAlive();
    unlockRequested_ = false;
    inputBlocked_ = false;
    hint_.reset();
    hintTimer_->cancel();
    onChanged.emit();
    onLockStateChanged.emit(false);
}

void KioskModeController::restoreLockIfNeeded() {
    if (locked_) return;
    // The flag is read off the main thread: the store may have to load the file.
    deps_.workerExecutor->post([weak = std::weak_ptr<bool>(alive_), this, guard = workerGuard_, &config = deps_.config,
                                main = deps_.mainExecutor] {
        bool persisted = false;
        if (!guard->run([&] { persisted = config.isLockPersisted(); }) || !persisted) return;
        main->post([weak, this] {
            if (!weak.lock() || locked_) return;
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
    // Local input works again so that the password can be typed.
    deps_.interceptor.uninstall();
    inputBlocked_ = false;
    flashHint(kEnterPasswordHint);
    relockTimer_->startOnce(kRelockSeconds, [this] {
        if (!locked_) return;
        unlockRequested_ = false;
        reinstallBlocking();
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
        main->post([weak, this, right, done = std::move(done)] {
            if (!weak.lock()) return;
            checkingPassword_ = false;
            if (right && locked_) {
                exitKiosk();
            } else if (locked_) {
                // A wrong password ends the flow at once; the combination starts it again.
                relockTimer_->cancel();
                unlockRequested_ = false;
                reinstallBlocking();
                flashHint(kWrongPasswordHint);
            }
            if (done) done(right);
        });
    });
}

void KioskModeController::reinstallBlocking() {
    later([this] {
        if (!locked_) return;
        deps_.interceptor.install([weak = std::weak_ptr<bool>(alive_), this](bool installed) {
            if (!weak.lock() || !locked_ || unlockRequested_) return;
            setInputBlocked(installed);
            if (!installed && deps_.promptInputPermission) deps_.promptInputPermission();
        });
    });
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
}

void KioskModeController::onFocusLost() {
    if (!locked_) return;
    deps_.surfaces.raise();
    if (unlockRequested_) return;
    if (deps_.interceptor.isActive()) {
        setInputBlocked(true);
        return;
    }
    reinstallBlocking();
}

} // namespace tevorin::kiosk
