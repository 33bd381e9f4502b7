/*
 * Assembles PlatformServices from the Linux implementations, all under shared ownership.
 * Preferences live at JsonFilePreferenceStore::defaultPath(), and discovery uses Avahi. One
 * process runner serves the processes, power and network services alike.
 */
#include "platform/linux/LinuxPlatform.hpp"

#include "platform/linux/AvahiServiceDiscovery.hpp"
#include "platform/linux/JsonFilePreferenceStore.hpp"
#include "platform/linux/LinuxActivityInhibitor.hpp"
#include "platform/linux/LinuxNetworkInfo.hpp"
#include "platform/linux/LinuxPowerControl.hpp"
#include "platform/linux/LinuxProcessRunner.hpp"
#include "platform/linux/LogindBrightnessBackend.hpp"

namespace tevorin::platform::linux_impl {

PlatformServices makeLinuxPlatform() {
    PlatformServices services;
    services.preferences = std::make_shared<JsonFilePreferenceStore>(JsonFilePreferenceStore::defaultPath());
    services.discovery = std::make_shared<AvahiServiceDiscovery>();
    // Kept in a local so that power and network receive the very runner stored in
    // services.processes.
    auto processes = std::make_shared<LinuxProcessRunner>();
    services.processes = processes;
    services.power = std::make_shared<LinuxPowerControl>(processes);
    services.brightness = LogindBrightnessBackend::discover();
    services.inhibitor = std::make_shared<LinuxActivityInhibitor>();
    services.network = std::make_shared<LinuxNetworkInfo>(processes);
    return services;
}

} // namespace tevorin::platform::linux_impl
