#pragma once
// What the relay engine (lifecycle, peer registry, greetings) and its forwarder (the data path)
// share: the links in every role, the keyframe cache and the counters, behind one lock, so a
// frame's recipients are chosen against the same registry a greeting or a loss changes.
// Thread-safety: every field is read and written only while holding `mutex`, which is never held
// while sending, closing, logging or emitting events.
#include "relay/KeyframeCache.hpp"
#include "relay/RelayCounters.hpp"
#include "relay/RelayPeerEntries.hpp"
#include "relay/RelayTelemetrySnapshot.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tevorin::relay {

struct RelayState {
    using Key = const net::PeerConnection*;

    mutable std::mutex mutex;
    bool isRunning = false;
    std::uint64_t generation = 0; // a stop or a start makes every queued handler of before inert
    std::uint16_t listenPort = 0;
    std::optional<std::int64_t> relaySlot;
    RelayLink upstreamPeer;
    std::optional<std::string> upstreamID;
    std::optional<std::string> upstreamName;
    RelayLink upstreamAudioPeer;
    bool isUpstreamStreaming = false;
    std::string upstreamStreamMode = "unicast";
    double lastUpstreamKeyframeRequestAt = 0;
    std::map<Key, PendingPeerEntry> pendingPeers;       // bound: accepted links are capped by the listener's admission
    std::map<Key, DownstreamPeerEntry> downstreamPeers; // outbound ones bound by the engine's dial limit
    KeyframeCache keyframes;                            // each one "FZFR" or tiered as it came, shared by every send
    protocol::StreamTier defaultDownstreamTier = protocol::StreamTier::primary;
    std::set<protocol::StreamTier> loggedTieredStreams; // tiers whose first frame was logged
    RelayCounters counters;

    bool isLive(std::uint64_t handlerGeneration) const { return isRunning && generation == handlerGeneration; }
    // What the last stream left behind, useless to the next one.
    void clearUpstreamMedia();
    int completedDownstreamCount() const;
    std::size_t outboundDownstreamCount() const;
    bool isUpstreamConnected() const;
    // A student registered or being greeted under this ID.
    bool knowsPeer(const std::string& id) const;
    // Removes the student's links, registered or pending, and returns them to be closed.
    std::vector<RelayLink> removePeer(const std::string& id);
    // Students that completed the greeting, by name.
    std::vector<DownstreamInfo> downstreamInfos() const;
    std::optional<protocol::StreamTier> downstreamTier(const std::string& id) const;
    TelemetrySnapshot telemetry(const std::string& nodeID, const std::string& nodeName) const;
};

// The row of this very link (not of an older link at a reused address), or end().
template <class Map> auto findFor(Map& map, const RelayLink& link) {
    auto it = map.find(link.get());
    return it != map.end() && it->second.peer == link ? it : map.end();
}

// Host names and greeting words are compared trimmed of blanks and lower-cased.
std::string trimmedLower(std::string_view text);

} // namespace tevorin::relay
