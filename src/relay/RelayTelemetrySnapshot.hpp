#pragma once
// The relay node's figures as its owner sees them, and one line per downstream student.
// Thread-safety: plain values; no shared state.
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace tevorin::relay {

struct TelemetrySnapshot {
    std::string relayID;
    std::string relayName;
    bool upstreamConnected = false;
    std::int64_t downstreamCount = 0; // students that completed the greeting
    // Counted over the life of the process; they wrap on overflow.
    std::uint64_t videoFramesForwarded = 0;
    std::uint64_t audioPacketsForwarded = 0;
    std::uint64_t controlMessagesForwarded = 0;
    std::uint64_t cachedIDRsServed = 0;
    std::uint64_t congestedEvents = 0;

    bool operator==(const TelemetrySnapshot&) const = default;

    // Keys are the field names.
    boost::json::object toJSON() const;
};

struct DownstreamInfo {
    std::string id;
    std::string name;
    bool isConnected = false; // the link is not closed
    std::uint64_t congestionCount = 0;

    bool operator==(const DownstreamInfo&) const = default;
};

} // namespace tevorin::relay
