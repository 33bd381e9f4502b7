/*
 * Builds the Linux device services. One process runner is created first and handed to both the
 * power control and the network info, so all three share the same instance. Brightness comes from
 * LogindBrightnessBackend::discover().
 */
#include "platform/linux/DeviceBackends.hpp"

#include "platform/linux/LinuxActivityInhibitor.hpp"
#include "platform/linux/LinuxNetworkInfo.hpp"
#include "platform/linux/LinuxPowerControl.hpp"
#include "platform/linux/LinuxProcessRunner.hpp"
#include "platform/linux/LogindBrightnessBackend.hpp"

namespace tevorin::platform::linux_impl {

DeviceBackends makeDeviceBackends() {
    DeviceBackends backends;
    backends.processes = std::make_shared<LinuxProcessRunner>();
    backends.power = std::make_unique<LinuxPowerControl>(backends.processes);
    backends.brightness = LogindBrightnessBackend::discover();
    backends.inhibitor = std::make_unique<LinuxActivityInhibitor>();
    backends.network = std::make_unique<LinuxNetworkInfo>(backends.processes);
    return backends;
}

} // namespace tevorin::platform::linux_impl
