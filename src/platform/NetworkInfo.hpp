#pragma once
// What the machine knows about its network links: the raw sources the Wi-Fi monitor ranks and
// filters. Thread-safety: implementations are safe from any thread; each call may block briefly.
#include <optional>
#include <string>
#include <vector>

namespace tevorin::platform {

struct InterfaceAddress {
    std::string name;    // "eth0", "wlan0"
    std::string address; // numeric IPv4
    bool isUp = false;
    bool isRunning = false;
    bool isLoopback = false;
    bool isWireless = false;
    bool isMulticast = false;
    bool isEthernet = false; // Ethernet framing and not wireless: a wired or virtual cable
    bool linkActive = true;  // operational state up, or not reported by the driver
    // A bridge, veth, tun/tap or any other interface with no device behind it (docker0, virbr0).
    bool isVirtual = false;
};

class NetworkInfo {
public:
    virtual ~NetworkInfo() = default;
    // Every IPv4 address of every interface, in the system's order.
    virtual std::vector<InterfaceAddress> interfaceAddresses() const = 0;
    // Every IPv4 and IPv6 address of every interface, numeric (IPv6 without a zone); quick, no bus.
    virtual std::vector<std::string> ownAddresses() const = 0;
    // The interface that carries the default IPv4 route, if any.
    virtual std::optional<std::string> defaultRouteInterface() const = 0;
    // The network name of the primary connection's access point (network manager service).
    virtual std::optional<std::string> primaryConnectionSSID() const = 0;
    // The network name reported by the wireless tools (`iwgetid -r`).
    virtual std::optional<std::string> wirelessToolsSSID() const = 0;
};

} // namespace tevorin::platform
