#pragma once
// Lock state without windows: a headless node (relay-only machines, simulated students) records
// and persists the lock so it survives a restart, but has nothing on screen to cover.
// Thread-safety: main thread only, except currentDeliveryGeneration().
#include "kiosk/KioskConfig.hpp"
#include "kiosk/KioskController.hpp"

#include <atomic>

namespace tevorin::kiosk {

class HeadlessKioskController final : public KioskController {
public:
    explicit HeadlessKioskController(KioskConfig& config) : config_(config) {}
    void enterKiosk() override;
    void exitKiosk() override;
    bool isLocked() const override { return locked_; }
    void clearBroadcastImage() override { generation_.fetch_add(1); }
    std::uint64_t currentDeliveryGeneration() const override { return generation_.load(); }

private:
    KioskConfig& config_;
    bool locked_ = false;
    std::atomic<std::uint64_t> generation_{0};
};

} // namespace tevorin::kiosk
