#pragma once
// "APAU" legacy uncompressed audio packet with its format and a sequence number.
// Thread-safety: plain value.
#include "util/ByteOrder.hpp"

#include <cstdint>
#include <optional>

namespace tevorin::net {

struct AirPlayAudioPacket {
    static constexpr util::Magic magic = util::makeMagic("APAU");
    static constexpr std::size_t headerSize = 28;

    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::uint16_t sequenceNumber = 0;
    std::uint64_t ptsNanoseconds = 0;
    std::uint32_t clockID = 0;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint8_t bits = 0;
    bool isFloat = false;
    bool isInterleaved = false;
    util::Bytes pcm;

    util::Bytes pack() const;
    static std::optional<AirPlayAudioPacket> unpack(util::ByteView data);

    bool operator==(const AirPlayAudioPacket&) const = default;
};

} // namespace tevorin::net
