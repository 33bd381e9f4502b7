#pragma once
// Network facts set by the test. Thread-safety: set fields before sharing; reads are const.
#include "platform/NetworkInfo.hpp"

namespace tevorin::platform::fake {

class FakeNetworkInfo final : public NetworkInfo {
public:
    std::vector<InterfaceAddress> interfaceAddresses() const override { return interfaces; }
    std::optional<std::string> defaultRouteInterface() const override { return defaultRoute; }
    std::optional<std::string> primaryConnectionSSID() const override { return managerSSID; }
    std::optional<std::string> wirelessToolsSSID() const override { return toolsSSID; }

    std::vector<InterfaceAddress> interfaces;
    std::optional<std::string> defaultRoute;
    std::optional<std::string> managerSSID;
    std::optional<std::string> toolsSSID;
};

} // namespace tevorin::platform::fake
