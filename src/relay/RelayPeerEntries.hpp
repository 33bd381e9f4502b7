#pragma once
// The rows of the relay's peer registry: a link not yet greeted, and a registered student with
// the video state the forwarding keeps for it.
// Thread-safety: plain values; the relay engine keeps them under its lock.
#include "net/PeerConnection.hpp"
#include "protocol/StreamTier.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tevorin::relay {

using RelayLink = std::shared_ptr<net::PeerConnection>;

struct PendingPeerEntry {
    RelayLink peer;
    bool isOutbound = false;
    std::optional<std::string> expectedID;
    std::optional<std::string> expectedName;
    protocol::StreamTier tier = protocol::StreamTier::primary;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

struct DownstreamPeerEntry {
    RelayLink peer;
    std::string id;
    std::string name;
    protocol::StreamTier tier = protocol::StreamTier::primary;
    bool handshakeCompleted = true;
    bool needsIDR = false; // its picture is broken until a keyframe: inter frames wait
    double lastCachedIDRServedAt = 0;
    std::uint64_t congestionCount = 0;
    bool isOutbound = false;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

} // namespace tevorin::relay
