/*
 * Queries and edits over RelayState's peer tables, keyframe cache and counters, each expecting the
 * caller to hold state.mutex. Downstream rows are matched on id and pending rows on expectedID.
 * trimmedLower is the normalization greeting words are compared by.
 */
#include "relay/RelayState.hpp"

#include <algorithm>
#include <cctype>

namespace tevorin::relay {

// Drops the cached keyframes and the set of tiers whose first frame was logged; the registry and
// the counters are untouched.
void RelayState::clearUpstreamMedia() {
    keyframes.clear();
    loggedTieredStreams.clear();
}

// Counts only downstream rows whose handshake completed; registerDownstream sets that flag on
// every row it stores.
int RelayState::completedDownstreamCount() const {
    return static_cast<int>(std::count_if(downstreamPeers.begin(), downstreamPeers.end(),
                                          [](const auto& item) { return item.second.handshakeCompleted; }));
}

// Dialled-out links in both tables, pending and registered together.
std::size_t RelayState::outboundDownstreamCount() const {
    return static_cast<std::size_t>(
        std::count_if(pendingPeers.begin(), pendingPeers.end(), [](const auto& i) { return i.second.isOutbound; }) +
        std::count_if(downstreamPeers.begin(), downstreamPeers.end(),
                      [](const auto& i) { return i.second.isOutbound; }));
}

// Connected means a link is held and not closed; a closed link still stored counts as
// disconnected.
bool RelayState::isUpstreamConnected() const {
    return upstreamPeer && !upstreamPeer->isClosedState();
}

// A pending row without an expectedID never matches, since an empty optional is unequal to any
// string.
bool RelayState::knowsPeer(const std::string& id) const {
    return std::any_of(downstreamPeers.begin(), downstreamPeers.end(),
                       [&](const auto& item) { return item.second.id == id; }) ||
           std::any_of(pendingPeers.begin(), pendingPeers.end(),
                       [&](const auto& item) { return item.second.expectedID == id; });
}

// Both tables are searched, so one ID can yield several links; the caller closes them after
// unlocking.
std::vector<RelayLink> RelayState::removePeer(const std::string& id) {
    std::vector<RelayLink> removed;
    std::erase_if(downstreamPeers, [&](const auto& item) {
        if (item.second.id != id) return false;
        removed.push_back(item.second.peer);
        return true;
    });
    std::erase_if(pendingPeers, [&](const auto& item) {
        if (item.second.expectedID != id) return false;
        removed.push_back(item.second.peer);
        return true;
    });
    return removed;
}

// stable_sort keeps students with equal names in the map's pointer-key order.
std::vector<DownstreamInfo> RelayState::downstreamInfos() const {
    std::vector<DownstreamInfo> out;
    for (const auto& [key, entry] : downstreamPeers) {
        if (entry.handshakeCompleted)
            out.push_back({entry.id, entry.name, !entry.peer->isClosedState(), entry.congestionCount});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

// Returns the tier of the first downstream row with that ID, or nullopt; pending rows are not
// searched.
std::optional<protocol::StreamTier> RelayState::downstreamTier(const std::string& id) const {
    for (const auto& [key, entry] : downstreamPeers) {
        if (entry.id == id) return entry.tier;
    }
    return std::nullopt;
}

TelemetrySnapshot RelayState::telemetry(const std::string& nodeID, const std::string& nodeName) const {
    return TelemetrySnapshot{nodeID,
                             nodeName,
                             isUpstreamConnected(),
                             completedDownstreamCount(),
                             counters.videoFramesForwarded,
                             counters.audioPacketsForwarded,
                             counters.controlMessagesForwarded,
                             counters.cachedIDRsServed,
                             counters.congestedEvents};
}

// Trims only space, tab, CR and LF and lower-cases byte by byte with std::tolower; " Audio\r\n"
// gives "audio", and all-blank or empty text gives "".
std::string trimmedLower(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    // last is at least first here, so the kept length is at least one.
    std::string out(text.substr(first, last - first + 1));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace tevorin::relay
