#pragma once
// Network facts set by the test. Thread-safety: set fields before sharing; reads are const.
#include "platform/NetworkInfo.hpp"

namespace tevorin::platform::fake {

class FakeNetworkInfo final : public NetworkInfo {
public:
    std::vector<InterfaceAddress> interfaceAddresses() const override { return interfaces; }
    std::vector<std::string> ownAddresses() const override {
        auto all = extraAddresses;
        for (const auto& item : interfaces)
            all.push_back(item.address);
        return all;
    }
    std::optional<std::string> defaultRouteInterface() const override { return defaultRoute; }
    std::optional<std::string> primaryConnectionSSID() const override { return managerSSID; }
    std::optional<std::string> wirelessToolsSSID() const override { return toolsSSID; }

    std::vector<InterfaceAddress> interfaces;
    std::vector<std::string> extraAddresses; // IPv6 and others beyond `interfaces`
    std::optional<std::string> defaultRoute;
    std::optional<std::string> managerSSID;
    std::optional<std::string> toolsSSID;
};

} // namespace tevorin::platform::fake
