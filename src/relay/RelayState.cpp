#include "relay/RelayState.hpp"

#include <algorithm>
#include <cctype>

namespace tevorin::relay {

void RelayState::clearUpstreamMedia() {
    keyframes.clear();
    loggedTieredStreams.clear();
}

int RelayState::completedDownstreamCount() const {
    return static_cast<int>(std::count_if(downstreamPeers.begin(), downstreamPeers.end(),
                                          [](const auto& item) { return item.second.handshakeCompleted; }));
}

std::size_t RelayState::outboundDownstreamCount() const {
    return static_cast<std::size_t>(
        std::count_if(pendingPeers.begin(), pendingPeers.end(), [](const auto& i) { return i.second.isOutbound; }) +
        std::count_if(downstreamPeers.begin(), downstreamPeers.end(),
                      [](const auto& i) { return i.second.isOutbound; }));
}

std::string trimmedLower(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    std::string out(text.substr(first, last - first + 1));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace tevorin::relay
