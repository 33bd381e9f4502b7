#pragma once
// The relay's running figures, reported in its telemetry. Counted over the life of the process
// (a restart keeps them); they wrap on overflow.
// Thread-safety: plain value; the relay engine keeps it under its lock.
#include <cstdint>

namespace tevorin::relay {

struct RelayCounters {
    std::uint64_t videoFramesForwarded = 0;     // once per frame from upstream, not per recipient
    std::uint64_t audioPacketsForwarded = 0;    // once per packet from upstream
    std::uint64_t controlMessagesForwarded = 0; // once per recipient
    std::uint64_t cachedIDRsServed = 0;
    std::uint64_t congestedEvents = 0;
};

} // namespace tevorin::relay
