#pragma once
// Every platform facility the student needs, as interfaces. One factory fills it for Linux
// (platform_linux/LinuxPlatform.hpp); tests fill it with fakes.
// Thread-safety: a plain bundle; see each service.
#include "platform/ActivityInhibitor.hpp"
#include "platform/BrightnessBackend.hpp"
#include "platform/GuardChannel.hpp"
#include "platform/HttpClient.hpp"
#include "platform/NetworkInfo.hpp"
#include "platform/PowerControl.hpp"
#include "platform/PreferenceStore.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/ServiceDiscovery.hpp"

#include <memory>

namespace tevorin::platform {

struct PlatformServices {
    std::shared_ptr<PreferenceStore> preferences;
    std::shared_ptr<ServiceDiscovery> discovery;
    std::shared_ptr<ProcessRunner> processes;
    std::shared_ptr<PowerControl> power;
    // Null when the machine has no backlight device.
    std::shared_ptr<BrightnessBackend> brightness;
    std::shared_ptr<ActivityInhibitor> inhibitor;
    std::shared_ptr<NetworkInfo> network;
    // The release feed's transport; null: no updates.
    std::shared_ptr<HttpClient> http;
    // The root guard that started this process and holds its protected settings; null without one.
    std::shared_ptr<GuardChannel> guard;
};

} // namespace tevorin::platform
