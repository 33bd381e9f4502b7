#pragma once
// The one place that chooses the Linux implementation of every platform facility.
// Only the application calls this; tests build their services from the fakes.
#include "platform/DesktopServices.hpp"
#include "platform/Executor.hpp"
#include "platform/PlatformServices.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tevorin::platform::linux_impl {

// Preferences in $XDG_CONFIG_HOME/tevorin, Avahi discovery, logind/systemd power, processes
// without a shell, logind brightness, ScreenSaver inhibition and NetworkManager/iwgetid.
PlatformServices makeLinuxPlatform();

// X11 input grab, window guard and escape keys on $DISPLAY (on Wayland, the GNOME Shell
// extension's lock instead of the grab, with `guardSocket`'s guard signing its unlocks), the
// systemd user unit as login item, and logind's shutdown signal, whose callback is posted to
// `main`. After the GUI's display connection exists.
DesktopServices makeLinuxDesktop(ExecutorPtr main, std::function<void()> onPrepareForShutdown,
                                 const std::optional<std::string>& guardSocket = std::nullopt);

// Raises the soft limit on open descriptors to the hard limit: the usual soft 1,024 is used up by
// a burst of bare connects long before the link caps apply. Returns the soft limit now in force.
std::uint64_t raiseDescriptorLimit();

} // namespace tevorin::platform::linux_impl
