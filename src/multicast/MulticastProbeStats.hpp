#pragma once
// Student side of the multicast probe: the "FZMP" packet and the counters behind the periodic
// report of packets received, throughput and cumulative loss.
// Thread-safety: all members are safe from any thread (one internal mutex); record() runs on the
// probe receive thread, windowStats() and resetForProbe() on the main thread.
#include "platform/Clock.hpp"
#include "util/ByteOrder.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tevorin::multicast {

class MulticastProbeStats {
public:
    static constexpr util::Magic probeMagic = util::makeMagic("FZMP");
    static constexpr std::size_t headerSize = 18;
    static constexpr std::size_t maxUDPPayload = 1472; // Ethernet payload without fragmentation
    static constexpr std::size_t defaultPayloadSize = maxUDPPayload - headerSize;

    struct ProbeHeader {
        std::uint32_t seq = 0;
        std::uint16_t stage = 0;
    };
    struct WindowStats {
        double mbps = 0;
        double lossPercent = 0;
        std::uint64_t packets = 0;
    };
    struct Totals {
        std::uint64_t totalPackets = 0;
        std::uint64_t totalBytes = 0;
        std::optional<std::uint32_t> lastSeq;
        std::uint32_t gaps = 0;
    };

    explicit MulticastProbeStats(const platform::Clock& clock);

    void resetForProbe();
    // Counts one delivered datagram; anything that is not a probe packet is ignored.
    void record(util::ByteView packet);
    // Stats of the window since the last call (or reset), then starts a new window.
    WindowStats windowStats();
    Totals totals() const;

    // Sender side: stamped with the wall clock as seconds since 1970.
    static util::Bytes makeProbePacket(std::uint32_t seq, std::uint16_t stage, int payloadSize,
                                       const platform::Clock& clock);
    static std::optional<ProbeHeader> parseProbePacket(util::ByteView packet);
    // "packets,mbps,loss" with 2 and 1 decimals, e.g. "412,4.87,0.5".
    static std::string reportPayload(const WindowStats& stats);

private:
    const platform::Clock& clock_;
    mutable std::mutex mutex_;
    Totals totals_;
    double windowStart_;
    std::uint64_t windowPackets_ = 0;
    std::uint64_t windowBytes_ = 0;
};

} // namespace tevorin::multicast
