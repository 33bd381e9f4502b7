#pragma once
// A multicast receiver as its owners drive it: start on a port, deliver whole messages, stop.
// Thread-safety: start/stop from the main thread; onData runs on the receiver's thread.
#include "multicast/RepairRequest.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::multicast {

class MulticastReceiver {
public:
    virtual ~MulticastReceiver() = default;
    virtual void startReceiver(std::uint16_t port, std::function<void(std::vector<std::uint8_t>)> onData) = 0;
    // Multicast takes datagrams from anyone: from the next start on, only those whose sender is
    // `address` (the link that started the stream: IPv4, "IP:port", "[::ffff:IP]:port") are taken;
    // none, or an address with no IPv4 in it, takes every sender.
    virtual void setAllowedSource(std::optional<std::string> address) = 0;
    // From the next start on, chunked messages leave in order, and what they lack is asked for
    // here (requests to pass to the sender, and the IDs given up): on the receive thread, so hand
    // it off at once. None: completion order, no repair.
    using OnRepair = std::function<void(std::vector<RepairRequest> requests, std::vector<std::uint32_t> lost)>;
    virtual void setRepairHandler(OnRepair onRepair) = 0;
    // From the next start on, only chunked messages whose tag verifies under `key` are taken (see
    // MessageAuthenticator); none: untagged messages are taken as before.
    using MessageKey = std::array<std::uint8_t, 32>;
    virtual void setMessageKey(std::optional<MessageKey> key) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

inline constexpr const char* kDefaultMulticastGroup = "239.255.42.99";
inline constexpr std::uint16_t kVideoPort = 7100;
inline constexpr std::uint16_t kAudioPort = 7200;
inline constexpr std::uint16_t kProbePort = 7000;
inline constexpr const char* kMulticastGroupPreferenceKey = "tevorin.multicast.group";

// The IPv4 address (network byte order) in a link's address, as setAllowedSource takes it.
std::optional<std::uint32_t> ipv4OfLinkAddress(const std::string& address);

} // namespace tevorin::multicast
