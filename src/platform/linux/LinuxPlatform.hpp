#pragma once
// The one place that chooses the Linux implementation of every platform facility.
// Only the application calls this; tests build their services from the fakes.
#include "platform/PlatformServices.hpp"

namespace tevorin::platform::linux_impl {

// Preferences in $XDG_CONFIG_HOME/tevorin, Avahi discovery, logind/systemd power, processes
// without a shell, logind brightness, ScreenSaver inhibition and NetworkManager/iwgetid.
PlatformServices makeLinuxPlatform();

} // namespace tevorin::platform::linux_impl
