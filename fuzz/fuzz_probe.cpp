// "FZMP" probe packet parser and the statistics fed from it.
#include "fakes/ManualClock.hpp"
#include "multicast/MulticastProbeStats.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

using tevorin::multicast::MulticastProbeStats;

// Records the raw input first, so the window count later shows whether the stats accepted it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tevorin::platform::fake::ManualClock clock;
    MulticastProbeStats stats(clock);
    const tevorin::util::ByteView input(data, size);
    stats.record(input);
    const auto header = MulticastProbeStats::parseProbePacket(input);
    if (header) {
        // A packet rebuilt from the parsed seq and stage with the same clock must parse back to
        // the same seq and stage, or the run traps.
        const auto made = MulticastProbeStats::makeProbePacket(header->seq, header->stage, 0, clock);
        const auto back = MulticastProbeStats::parseProbePacket(made);
        if (!back || back->seq != header->seq || back->stage != header->stage) __builtin_trap();
        stats.record(made);
    }
    clock.advance(1.0);
    const auto w = stats.windowStats();
    if (!std::isfinite(w.mbps) || w.lossPercent < 0 || w.lossPercent > 100) __builtin_trap();
    // Two packets when the input parsed, the input and its rebuilt copy, and none otherwise, so
    // record counts only bytes parseProbePacket accepts.
    if (w.packets != (header ? 2u : 0u)) __builtin_trap();
    (void)MulticastProbeStats::reportPayload(w);
    return 0;
}
