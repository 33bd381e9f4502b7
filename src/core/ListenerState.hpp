#pragma once
// What the window and the menu bar observe of the command listener. A plain value, written on the
// main thread only; observers get a change notification after each write.
#include "net/PeerTransport.hpp"
#include "protocol/StreamTier.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::core {

struct ListenerState {
    std::string deviceName;
    bool isLocked = false;
    bool isBroadcasting = false;
    int connectionCount = 0;
    std::string currentWiFiName;
    std::string localIP;
    bool isReceivingAudio = false;
    float audioOutputLevel = 0;
    std::uint64_t audioPacketsReceived = 0;
    bool isRelayMode = false;
    bool isRelayDualDisplay = false;
    bool hasUpstreamConnection = false;
    std::optional<std::string> upstreamTeacherName;
    int relayDownstreamCount = 0;
    std::vector<std::string> relayDownstreamNames;
    std::uint64_t relayForwardedVideoCount = 0;
    std::uint64_t relayForwardedAudioCount = 0;
    int relayCachedIDRCount = 0;
    protocol::StreamTier activeStreamTier = protocol::StreamTier::primary;
    std::uint16_t listeningPort = net::PeerTransport::defaultPort;
    bool isCheckingUpdate = false;
    std::string updateCheckStatusText;
    bool isDownloadingUpdate = false;
    double updateDownloadProgress = 0;
    std::optional<std::string> stagedUpdateAppURL;
    bool updateAvailable = false;
    // The newer release's file (or its page, when it has no file for this build) and its page.
    std::string updateURL;
    std::string updatePageURL;
};

} // namespace tevorin::core
