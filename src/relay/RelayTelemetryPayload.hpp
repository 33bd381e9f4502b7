#pragma once
// The relay's periodic report to the teacher.
// Thread-safety: plain value; no shared state.
#include "platform/Clock.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tevorin::relay {

struct RelayTelemetryPayload {
    std::string relayID;
    // The slot of the last assignment; absent before any.
    std::optional<std::int64_t> relaySlot;
    bool upstreamConnected = false;
    // Downstream students that completed the greeting.
    std::int64_t downstreamCount = 0;
    // Counted once per frame or packet received from upstream, not per recipient.
    std::uint64_t forwardedVideoFrames = 0;
    std::uint64_t forwardedAudioPackets = 0;
    // Counted once per recipient.
    std::uint64_t controlMessagesForwarded = 0;
    std::uint64_t droppedVideoFrames = 0;
    std::uint64_t cachedIDRsServed = 0;
    std::uint64_t congestedEvents = 0;
    // Milliseconds since 1970-01-01 UTC; fill with currentTimestampMs() when building a report.
    std::uint64_t timestampMs = 0;

    bool operator==(const RelayTelemetryPayload&) const = default;

    // The clock's wall time in whole milliseconds since 1970 (truncated; 0 before 1970).
    static std::uint64_t currentTimestampMs(const platform::Clock& clock);

    boost::json::object toJSON() const;
    static std::optional<RelayTelemetryPayload> fromJSON(const boost::json::value& json);
};

} // namespace tevorin::relay
