/*
 * Turns a TelemetrySnapshot into a flat JSON object with one key per field. Its frame and packet
 * keys differ from the relay payload's (videoFramesForwarded, not forwardedVideoFrames), so the
 * two objects are not interchangeable.
 */
#include "relay/RelayTelemetrySnapshot.hpp"

namespace tevorin::relay {

boost::json::object TelemetrySnapshot::toJSON() const {
    return boost::json::object{
        {"relayID", relayID},
        {"relayName", relayName},
        {"upstreamConnected", upstreamConnected},
        {"downstreamCount", downstreamCount},
        {"videoFramesForwarded", videoFramesForwarded},
        {"audioPacketsForwarded", audioPacketsForwarded},
        {"controlMessagesForwarded", controlMessagesForwarded},
        {"cachedIDRsServed", cachedIDRsServed},
        {"congestedEvents", congestedEvents},
    };
}

} // namespace tevorin::relay
