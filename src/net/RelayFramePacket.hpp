#pragma once
// A tiered relay frame to send, owning its "FZHV" packet; the layout and magic are Fzt2View's,
// which also reads it.
// Thread-safety: plain value.
#include "net/Fzt2View.hpp"
#include "platform/Clock.hpp"
#include "util/ByteOrder.hpp"

#include <cstdint>
#include <optional>

namespace tevorin::net {

struct RelayFramePacket {
    // Raw stream tier byte (protocol::StreamTier values); anything above secondary is invalid.
    static constexpr std::uint8_t tierPrimary = 0;
    static constexpr std::uint8_t tierSecondary = 1;

    std::uint8_t tier = tierPrimary;
    std::uint32_t seq = 0;
    std::uint64_t timestampUs = 0; // sender's monotonic uptime clock
    util::Bytes innerFZHV;

    util::Bytes pack() const;
    // Fzt2View::parse, copied into an owned packet.
    static std::optional<RelayFramePacket> unpack(util::ByteView data);
    bool isKeyframe() const;
    // "FZFR" + innerFZHV: the same bytes the peer connection's frame wrapper produces.
    util::Bytes asFZFRWireData() const;
    // The clock of `timestampUs`: uptime in microseconds, rounded down.
    static std::uint64_t nowMicros(const platform::Clock& clock) { return clock.uptimeMicros(); }

    bool operator==(const RelayFramePacket&) const = default;
};

} // namespace tevorin::net
