/*
 * Gathers network facts from the kernel and from services. interfaceAddresses and ownAddresses
 * each walk a getifaddrs list; the first adds details for each IPv4 entry from files under
 * /sys/class/net. defaultRouteInterface reads /proc/net/route and hands the text to the static
 * parseDefaultRoute, which can therefore be tested on plain strings. primaryConnectionSSID follows
 * three NetworkManager properties from the primary connection to its access point's SSID, and
 * wirelessToolsSSID runs iwgetid through the shared ProcessRunner. Every failure gives an empty
 * vector or nullopt, not an error.
 */
#include "platform_linux/LinuxNetworkInfo.hpp"

#include "platform_linux/SdBusConnection.hpp"

#include <arpa/inet.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <unistd.h>

namespace tevorin::platform::linux_impl {

namespace {
// These run on the device worker's poll: a hung service must not hold up the worker for long.
constexpr std::uint64_t kBusTimeoutMicros = 2'000'000;
// The runner stops iwgetid when this limit passes and the lookup reports no name.
constexpr std::chrono::milliseconds kToolTimeout{2'000};
constexpr unsigned kRouteUp = 0x1; // RTF_UP

// A missing or unreadable file gives an empty string, because getline on a failed stream leaves
// line empty.
std::string firstLineOf(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}
} // namespace

LinuxNetworkInfo::LinuxNetworkInfo(std::shared_ptr<ProcessRunner> processes) : processes_(std::move(processes)) {}

// Only AF_INET entries are kept, one item per address, so an interface with two IPv4 addresses
// appears twice; entries without an address are skipped.
std::vector<InterfaceAddress> LinuxNetworkInfo::interfaceAddresses() const {
    std::vector<InterfaceAddress> items;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return items;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
        InterfaceAddress item;
        item.name = it->ifa_name;
        item.address = text;
        item.isUp = (it->ifa_flags & IFF_UP) != 0;
        item.isRunning = (it->ifa_flags & IFF_RUNNING) != 0;
        item.isLoopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        item.isMulticast = (it->ifa_flags & IFF_MULTICAST) != 0;
        // Kernel interface names never hold '/', so the paths stay inside /sys/class/net.
        if (item.name.find('/') == std::string::npos) {
            const std::string base = "/sys/class/net/" + item.name;
            item.isWireless = access((base + "/wireless").c_str(), F_OK) == 0;
            // Wireless is tested first, so a wireless interface is never counted as Ethernet, even
            // when its type file reads 1.
            item.isEthernet = !item.isWireless && firstLineOf(base + "/type") == "1"; // ARPHRD_ETHER
            const auto state = firstLineOf(base + "/operstate");
            // A missing operstate file, "up" or "unknown" counts as active; any other state, such
            // as "down", does not.
            item.linkActive = state.empty() || state == "up" || state == "unknown";
            // An interface counts as virtual when it has a bridge folder or lacks a device link.
            item.isVirtual =
                access((base + "/bridge").c_str(), F_OK) == 0 || access((base + "/device").c_str(), F_OK) != 0;
        }
        items.push_back(std::move(item));
    }
    freeifaddrs(list);
    return items;
}

// Takes IPv4 and IPv6 with no flag filtering, so loopback and down interfaces are included; the
// IPv6-sized buffer also fits IPv4 text.
std::vector<std::string> LinuxNetworkInfo::ownAddresses() const {
    std::vector<std::string> items;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return items;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        if (it->ifa_addr->sa_family == AF_INET) {
            address = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            address = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
        } else {
            continue;
        }
        if (inet_ntop(it->ifa_addr->sa_family, address, text, sizeof text) != nullptr) items.emplace_back(text);
    }
    freeifaddrs(list);
    return items;
}

// Columns are Iface, Destination, Gateway, Flags (hex), RefCnt, Use, Metric, Mask, and destination
// and mask are compared as text. With "eth0 00000000 … 0003 0 0 100 00000000" and "wlan0 00000000
// … 0003 0 0 600 00000000", eth0 wins with metric 100. On equal metrics the first line stays,
// because the comparison is strict. Unparsable lines are skipped, and a table with no up default
// route gives nullopt.
std::optional<std::string> LinuxNetworkInfo::parseDefaultRoute(const std::string& routeTable) {
    std::istringstream in(routeTable);
    std::string line;
    std::getline(in, line); // header
    std::optional<std::string> best;
    unsigned long bestMetric = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, mask;
        unsigned flags = 0;
        unsigned long refCount = 0, use = 0, metric = 0;
        if (!(fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> refCount >> use >> metric >>
              mask))
            continue;
        if (destination != "00000000" || mask != "00000000" || (flags & kRouteUp) == 0) continue;
        if (!best || metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    return best;
}

std::optional<std::string> LinuxNetworkInfo::defaultRouteInterface() const {
    std::ifstream in("/proc/net/route");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return parseDefaultRoute(text.str());
}

// Each step stops at "/" (no object) or at a failed or timed-out call. The SSID is returned as its
// raw bytes, without any text conversion.
std::optional<std::string> LinuxNetworkInfo::primaryConnectionSSID() const {
    auto bus = SdBusConnection::open(SdBusConnection::Kind::system, nullptr);
    if (!bus) return std::nullopt;
    constexpr const char* kService = "org.freedesktop.NetworkManager";
    auto connection = bus->stringProperty(kService, "/org/freedesktop/NetworkManager", kService, "PrimaryConnection",
                                          'o', kBusTimeoutMicros);
    if (!connection || *connection == "/") return std::nullopt;
    // For a Wi-Fi connection the specific object is its access point; wired ones have "/".
    auto accessPoint =
        bus->stringProperty(kService, connection->c_str(), "org.freedesktop.NetworkManager.Connection.Active",
                            "SpecificObject", 'o', kBusTimeoutMicros);
    if (!accessPoint || *accessPoint == "/") return std::nullopt;
    auto reply = bus->property(kService, accessPoint->c_str(), "org.freedesktop.NetworkManager.AccessPoint", "Ssid",
                               "ay", nullptr, kBusTimeoutMicros);
    if (!reply) return std::nullopt;
    const void* bytes = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(reply.get(), 'y', &bytes, &size) < 0 || bytes == nullptr) return std::nullopt;
    return std::string(static_cast<const char*>(bytes), size);
}

// Only the first line of output is kept; a successful run with empty output gives an empty string,
// not nullopt.
std::optional<std::string> LinuxNetworkInfo::wirelessToolsSSID() const {
    const auto result = processes_->run({"iwgetid", "-r"}, kToolTimeout);
    if (!result.succeeded()) return std::nullopt;
    auto name = result.standardOutput;
    auto end = name.find_first_of("\r\n");
    if (end != std::string::npos) name.resize(end);
    return name;
}

} // namespace tevorin::platform::linux_impl
