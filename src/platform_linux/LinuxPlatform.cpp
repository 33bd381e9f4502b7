/*
 * Builds the Linux service bundles. makeLinuxPlatform creates one process runner and shares it
 * with power control and network info. makeLinuxDesktop picks the grab and escape-key
 * implementations by session type, and raiseDescriptorLimit adjusts this process's open-file
 * limit.
 */
#include "platform_linux/LinuxPlatform.hpp"

#include "platform_linux/AvahiServiceDiscovery.hpp"
#include "platform_linux/CurlHttpClient.hpp"
#include "platform_linux/GnomeEscapeKeys.hpp"
#include "platform_linux/GnomeShellLock.hpp"
#include "platform_linux/GuardClient.hpp"
#include "platform_linux/JsonFilePreferenceStore.hpp"
#include "platform_linux/LinuxActivityInhibitor.hpp"
#include "platform_linux/LinuxNetworkInfo.hpp"
#include "platform_linux/LinuxPowerControl.hpp"
#include "platform_linux/LinuxProcessRunner.hpp"
#include "platform_linux/LogindBrightnessBackend.hpp"
#include "platform_linux/LogindShutdownWatcher.hpp"
#include "platform_linux/SystemdLoginItem.hpp"
#include "platform_linux/X11InputGrab.hpp"
#include "platform_linux/X11ServerEscapeKeys.hpp"
#include "platform_linux/X11WindowGuard.hpp"

#include <sys/resource.h>

namespace tevorin::platform::linux_impl {

// Returns 0 only when getrlimit fails; if setrlimit is refused, the old soft limit is returned.
// Example: soft 1,024 and hard 524,288 gives 524,288 on success and 1,024 if refused.
std::uint64_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

// Constructing the preference store sweeps leftover temporary files, so this runs before the main
// loop. One process runner instance is used both as services.processes and inside power and
// network.
PlatformServices makeLinuxPlatform() {
    PlatformServices services;
    services.preferences = std::make_shared<JsonFilePreferenceStore>(JsonFilePreferenceStore::defaultPath());
    services.discovery = std::make_shared<AvahiServiceDiscovery>();
    auto processes = std::make_shared<LinuxProcessRunner>();
    services.processes = processes;
    services.power = std::make_shared<LinuxPowerControl>(processes);
    services.brightness = LogindBrightnessBackend::discover();
    services.inhibitor = std::make_shared<LinuxActivityInhibitor>();
    services.network = std::make_shared<LinuxNetworkInfo>(processes);
    services.http = std::make_shared<CurlHttpClient>();
    return services;
}

DesktopServices makeLinuxDesktop(ExecutorPtr main, std::function<void()> onPrepareForShutdown,
                                 const std::optional<std::string>& guardSocket) {
    DesktopServices services;
    // Without guardSocket, GnomeShellLock gets an empty pointer rather than a client. The Wayland
    // escape keys get a process runner of their own, separate from the platform bundle's.
    if (GnomeShellLock::isWaylandSession()) {
        // No client may grab input on Wayland: the compositor holds the lock, and its escape keys
        // (virtual terminal switches) are off when the machine's dconf settings say so.
        services.grab = std::make_unique<GnomeShellLock>(guardSocket ? std::make_shared<GuardClient>(*guardSocket)
                                                                     : std::shared_ptr<GuardClient>());
        services.escapeKeys = std::make_shared<GnomeEscapeKeys>(std::make_shared<LinuxProcessRunner>());
    } else {
        services.grab = std::make_unique<X11InputGrab>();
        services.escapeKeys = std::make_shared<X11ServerEscapeKeys>();
    }
    // The window guard, login item and shutdown watcher are the same for both session types.
    services.windowGuard = std::make_unique<X11WindowGuard>();
    services.loginItem = std::make_unique<SystemdLoginItem>();
    services.shutdownWatcher =
        std::make_shared<LogindShutdownWatcher>(std::move(main), std::move(onPrepareForShutdown));
    return services;
}

} // namespace tevorin::platform::linux_impl
