#pragma once
// "FZS2" audio packet: raw 16-bit PCM or one AAC access unit with stream ID, sequence and an
// optional sender capture timestamp.
// Thread-safety: plain value.
#include "net/StreamPackets.hpp"
#include "util/ByteOrder.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace tevorin::audio {

struct RavivAvavPacket {
    static constexpr util::Magic magic = net::StreamPackets::ravivAvavMagic;
    static constexpr std::size_t headerSize = net::StreamPackets::ravivAvavHeaderSize;
    static constexpr std::size_t timestampFieldSize = 8;
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    static constexpr int chunkFrames = 360;
    static constexpr std::uint8_t flagPCM = 0x01;
    static constexpr std::uint8_t flagMuteFlush = 0x02;
    static constexpr std::uint8_t flagAACELD = 0x04;
    static constexpr std::uint8_t flagAACLC = 0x08;
    static constexpr std::uint8_t flagTimestamped = 0x10;

    std::uint16_t streamID = 0; // 0 = not given by the sender
    std::uint32_t sequence = 0;
    int sampleRateHz = sampleRate;
    int frameCount = 0;
    int channelCount = 0;
    std::uint8_t flags = 0;
    std::uint64_t captureTimestampUs = 0; // sender uptime clock; 0 = absent
    util::Bytes pcmBytes;                 // PCM samples or one AAC access unit

    bool isCompressedAAC() const { return (flags & (flagAACELD | flagAACLC)) != 0; }
    bool isAACELD() const { return (flags & flagAACELD) != 0; }
    bool isMuteFlush() const { return (flags & flagMuteFlush) != 0 && frameCount == 0; }

    static std::optional<RavivAvavPacket> unpack(util::ByteView data);
    // A PCM packet from stereo interleaved samples. A buffer shorter than frameCount frames is
    // padded with silence so the packet always holds what its header announces.
    static util::Bytes pack(std::uint16_t streamID, std::uint32_t sequence, int frameCount, std::uint8_t flags,
                            std::span<const std::int16_t> pcmSamples, std::uint64_t captureTimestampUs);
    static util::Bytes packEncoded(std::uint16_t streamID, std::uint32_t sequence, int frameCount, std::uint8_t flags,
                                   std::uint64_t captureTimestampUs, util::ByteView payload);

    bool operator==(const RavivAvavPacket&) const = default;
};

} // namespace tevorin::audio
