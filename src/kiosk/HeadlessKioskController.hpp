#pragma once
// Lock state without windows: a headless node (relay-only machines, simulated students) records
// and persists the lock so it survives a restart, but has nothing on screen to cover.
// Thread-safety: main thread only.
#include "kiosk/KioskConfig.hpp"
#include "kiosk/KioskController.hpp"

#include <memory>

namespace tevorin::kiosk {

class HeadlessKioskController final : public KioskController {
public:
    explicit HeadlessKioskController(KioskConfig& config) : config_(config) {}
    void enterKiosk() override;
    void exitKiosk() override;
    bool isLocked() const override { return locked_; }
    // Nothing can be locked here: the teacher hears so, whatever was asked.
    protocol::LockStatePayload lockState() const override;

private:
    KioskConfig& config_;
    bool locked_ = false;
};

} // namespace tevorin::kiosk
