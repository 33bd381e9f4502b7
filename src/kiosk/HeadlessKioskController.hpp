#pragma once
// Lock state without windows: a headless node (relay-only machines, simulated students) records
// and persists the lock so it survives a restart, but has nothing on screen to cover.
// Thread-safety: main thread only, except currentDeliveryGeneration().
#include "kiosk/BroadcastFrameSink.hpp"
#include "kiosk/KioskConfig.hpp"
#include "kiosk/KioskController.hpp"

#include <memory>

namespace tevorin::kiosk {

class HeadlessKioskController final : public KioskController {
public:
    // `frames` receives the broadcast pictures shown behind the (absent) lock view.
    HeadlessKioskController(KioskConfig& config, std::shared_ptr<BroadcastFrameSink> frames)
        : config_(config), frames_(std::move(frames)) {}
    void enterKiosk() override;
    void exitKiosk() override;
    bool isLocked() const override { return locked_; }
    void clearBroadcastImage() override { frames_->clearBroadcastImage(); }
    std::uint64_t currentDeliveryGeneration() const override { return frames_->currentDeliveryGeneration(); }
    // Nothing can be locked here: the teacher hears so, whatever was asked.
    protocol::LockStatePayload lockState() const override;

private:
    KioskConfig& config_;
    std::shared_ptr<BroadcastFrameSink> frames_;
    bool locked_ = false;
};

} // namespace tevorin::kiosk
