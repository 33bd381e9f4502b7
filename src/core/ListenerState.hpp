#pragma once
// What the window and the menu bar observe of the command listener: the node, its links and its
// relay mode (the streams and updates publish their own). A plain value, written on the main
// thread only; observers get a change notification after each write.
#include "net/PeerTransport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::core {

struct ListenerState {
    std::string deviceName;
    bool isLocked = false;
    int connectionCount = 0;
    std::string currentWiFiName;
    std::string localIP;
    bool isRelayMode = false;
    bool isRelayDualDisplay = false;
    bool hasUpstreamConnection = false;
    std::optional<std::string> upstreamTeacherName;
    int relayDownstreamCount = 0;
    std::vector<std::string> relayDownstreamNames;
    std::uint64_t relayForwardedVideoCount = 0;
    std::uint64_t relayForwardedAudioCount = 0;
    int relayCachedIDRCount = 0;
    std::uint16_t listeningPort = net::PeerTransport::defaultPort;
};

} // namespace tevorin::core
