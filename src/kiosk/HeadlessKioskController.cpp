#include "kiosk/HeadlessKioskController.hpp"

#include "diag/DiagLog.hpp"

namespace tevorin::kiosk {

void HeadlessKioskController::enterKiosk() {
    if (locked_) return;
    locked_ = true;
    config_.setLockPersisted(true);
    diag::DiagLog::log("Kiosk locked (headless: no lock windows to show)");
    onLockStateChanged.emit(true);
}

void HeadlessKioskController::exitKiosk() {
    if (!locked_) return;
    locked_ = false;
    config_.setLockPersisted(false);
    diag::DiagLog::log("Kiosk unlocked (headless)");
    onLockStateChanged.emit(false);
}

} // namespace tevorin::kiosk
