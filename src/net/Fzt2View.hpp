#pragma once
// A tiered frame (FZT2) read in place: the stream tier, sequence and sender timestamp in front of
// an "FZHV" frame. The one home of its magic and layout; RelayFramePacket builds it for sending.
// Thread-safety: plain value viewing bytes it does not own; stateless functions safe from any thread.
#include "protocol/StreamTier.hpp"
#include "util/ByteOrder.hpp"

#include <cstdint>
#include <optional>

namespace tevorin::net {

struct Fzt2View {
    static constexpr util::Magic magic = util::makeMagic("FZT2");
    static constexpr std::size_t headerSize = 17; // magic, tier byte, 32-bit sequence, 64-bit timestamp

    protocol::StreamTier tier = protocol::StreamTier::primary;
    std::uint32_t seq = 0;
    std::uint64_t timestampUs = 0; // sender's monotonic uptime clock
    util::ByteView inner;          // never empty

    // Nothing unless the magic, a known tier and at least one byte after the header are there.
    static std::optional<Fzt2View> parse(util::ByteView packet);
};

} // namespace tevorin::net
