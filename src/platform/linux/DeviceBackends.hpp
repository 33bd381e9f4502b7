#pragma once
// The Linux platform services behind the device actions, the brightness command, the display
// keep-alive and the Wi-Fi monitor, built together. Only the application builds this set; tests
// use the fakes. Thread-safety: see each service.
#include "platform/ActivityInhibitor.hpp"
#include "platform/BrightnessBackend.hpp"
#include "platform/NetworkInfo.hpp"
#include "platform/PowerControl.hpp"
#include "platform/ProcessRunner.hpp"

#include <memory>

namespace tevorin::platform::linux_impl {

struct DeviceBackends {
    std::shared_ptr<ProcessRunner> processes;
    std::unique_ptr<PowerControl> power;
    // Null when the machine has no backlight device.
    std::unique_ptr<BrightnessBackend> brightness;
    std::unique_ptr<ActivityInhibitor> inhibitor;
    std::unique_ptr<NetworkInfo> network;
};

DeviceBackends makeDeviceBackends();

} // namespace tevorin::platform::linux_impl
