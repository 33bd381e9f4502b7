/*
 * Tracks the kiosk lock without any window. enterKiosk and exitKiosk report the headless state on
 * every call, even a repeated one. Only a real change flips locked_, persists it through config_
 * and emits onLockStateChanged.
 */
#include "kiosk/HeadlessKioskController.hpp"

#include "diag/DiagLog.hpp"

namespace tevorin::kiosk {

protocol::LockStatePayload HeadlessKioskController::lockState() const {
    protocol::LockStatePayload state;
    state.reason = protocol::LockStatePayload::kHeadless;
    return state;
}

void HeadlessKioskController::enterKiosk() {
    onLockStateReport.emit(lockState());
    if (locked_) return;
    locked_ = true;
    config_.setLockPersisted(true);
    diag::DiagLog::log("Kiosk 已鎖定（無介面模式，沒有鎖定視窗可顯示）");
    onLockStateChanged.emit(true);
}

void HeadlessKioskController::exitKiosk() {
    onLockStateReport.emit(lockState());
    if (!locked_) return;
    locked_ = false;
    config_.setLockPersisted(false);
    diag::DiagLog::log("Kiosk 已解鎖（無介面模式）");
    onLockStateChanged.emit(false);
}

} // namespace tevorin::kiosk
