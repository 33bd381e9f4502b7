#pragma once
// Network facts on Linux: getifaddrs and /sys/class/net for the interfaces, /proc/net/route for
// the default route, NetworkManager over the system bus and `iwgetid -r` for the network name.
// Thread-safety: all members are safe from any thread (each call opens its own bus connection).
#include "platform/NetworkInfo.hpp"
#include "platform/ProcessRunner.hpp"

#include <memory>

namespace tevorin::platform::linux_impl {

class LinuxNetworkInfo final : public NetworkInfo {
public:
    explicit LinuxNetworkInfo(std::shared_ptr<ProcessRunner> processes);

    std::vector<InterfaceAddress> interfaceAddresses() const override;
    std::vector<std::string> ownAddresses() const override;
    std::optional<std::string> defaultRouteInterface() const override;
    std::optional<std::string> primaryConnectionSSID() const override;
    std::optional<std::string> wirelessToolsSSID() const override;

    // The default-route interface of a /proc/net/route text: the up route to 0.0.0.0/0 with the
    // lowest metric.
    static std::optional<std::string> parseDefaultRoute(const std::string& routeTable);

private:
    std::shared_ptr<ProcessRunner> processes_;
};

} // namespace tevorin::platform::linux_impl
