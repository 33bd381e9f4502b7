/*
 * Serialises and parses the "FZS2" audio packet. It has a big-endian header (magic, stream ID,
 * sequence, rate field, frame count, channel count, flags), then an optional 8-byte capture
 * timestamp, then either little-endian 16-bit PCM or one AAC access unit. Both builders share
 * writeHeader, so the timestamp rule is the same for PCM and encoded payloads.
 */
#include "audio/RavivAvavPacket.hpp"

#include <algorithm>

namespace tevorin::audio {

namespace {

// Builders always send 480, which is 48 kHz in hundreds of hertz.
constexpr std::uint16_t senderRateField = 480; // 48000 / 100

// Frame counts outside the 16-bit field are clamped instead of wrapping: 70000 becomes 65535 and
// -5 becomes 0.
std::uint16_t clampFrames(int frameCount) {
    return static_cast<std::uint16_t>(std::clamp(frameCount, 0, 65535));
}

// Header shared by both builders; the timestamp is written when present or when asked for by flag.
void writeHeader(util::ByteWriter& w, std::uint16_t streamID, std::uint32_t sequence, std::uint16_t frames,
                 std::uint8_t flags, std::uint64_t captureTimestampUs) {
    // A nonzero timestamp sets the flag, so readers know the 8 bytes follow. A caller-set flag
    // with a zero timestamp still writes 8 zero bytes, so the flag and the layout always agree.
    const bool writeTimestamp = captureTimestampUs != 0 || (flags & RavivAvavPacket::flagTimestamped) != 0;
    if (captureTimestampUs != 0) flags |= RavivAvavPacket::flagTimestamped;
    w.magic(RavivAvavPacket::magic)
        .be16(streamID)
        .be32(sequence)
        .be16(senderRateField)
        .be16(frames)
        .u8(static_cast<std::uint8_t>(RavivAvavPacket::channels))
        .u8(flags);
    if (writeTimestamp) w.be64(captureTimestampUs);
}

} // namespace

std::optional<RavivAvavPacket> RavivAvavPacket::unpack(util::ByteView data) {
    if (data.size() < headerSize || !util::hasMagic(data, magic)) return std::nullopt;
    RavivAvavPacket p;
    p.streamID = util::readBe16(data, 4);
    p.sequence = util::readBe32(data, 6);
    const int rateField = util::readBe16(data, 10);
    // Rate fields up to 480 all read as 48 kHz; only larger ones are taken literally. Example: 441
    // reads as 48000 and 960 as 96000.
    p.sampleRateHz = rateField <= 480 ? sampleRate : rateField * 100;
    p.frameCount = util::readBe16(data, 12);
    p.channelCount = data[14];
    p.flags = data[15];
    std::size_t start = headerSize;
    if ((p.flags & flagTimestamped) != 0) {
        if (data.size() < headerSize + timestampFieldSize) return std::nullopt;
        p.captureTimestampUs = util::readBe64(data, headerSize);
        start = headerSize + timestampFieldSize;
    }
    // A mute/flush packet with no frames carries no samples and is accepted even with channel
    // count 0. Counts below 3 are raised to 2.
    if ((p.flags & flagMuteFlush) != 0 && p.frameCount == 0) {
        p.channelCount = p.channelCount < 3 ? 2 : p.channelCount;
        return p;
    }
    if (p.channelCount == 0 || p.frameCount == 0) return std::nullopt;
    // The PCM length comes from the header. Example: 2 channels × 360 frames × 2 bytes = 1440
    // bytes. Extra trailing bytes are ignored, and a shorter packet is refused.
    if (!p.isCompressedAAC()) {
        const std::size_t bytes = static_cast<std::size_t>(p.channelCount) * static_cast<std::size_t>(p.frameCount) * 2;
        if (data.size() < start + bytes) return std::nullopt;
        p.pcmBytes.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                          data.begin() + static_cast<std::ptrdiff_t>(start + bytes));
        return p;
    }
    // An AAC unit has no length field: everything after the header and timestamp is the unit, and
    // it must hold at least one byte.
    if (data.size() <= start) return std::nullopt;
    p.pcmBytes.assign(data.begin() + static_cast<std::ptrdiff_t>(start), data.end());
    return p;
}

util::Bytes RavivAvavPacket::pack(std::uint16_t streamID, std::uint32_t sequence, int frameCount, std::uint8_t flags,
                                  std::span<const std::int16_t> pcmSamples, std::uint64_t captureTimestampUs) {
    const std::uint16_t frames = clampFrames(frameCount);
    const bool withSamples = frames > 0 && !pcmSamples.empty();
    const std::size_t sampleCount = withSamples ? std::size_t{frames} * channels : 0;
    // Capacity reserves room for the timestamp whether or not it is written.
    util::ByteWriter w(headerSize + timestampFieldSize + sampleCount * 2);
    writeHeader(w, streamID, sequence, frames, flags, captureTimestampUs);
    // At most frames × 2 samples are written, the rest as zeros. Example: 360 frames from 500
    // samples writes 500 samples and then 220 zero samples (440 bytes).
    const std::size_t given = std::min(sampleCount, pcmSamples.size());
    for (std::size_t i = 0; i < given; ++i)
        w.le16(static_cast<std::uint16_t>(pcmSamples[i]));
    w.zeros((sampleCount - given) * 2);
    return w.take();
}

util::Bytes RavivAvavPacket::packEncoded(std::uint16_t streamID, std::uint32_t sequence, int frameCount,
                                         std::uint8_t flags, std::uint64_t captureTimestampUs, util::ByteView payload) {
    util::ByteWriter w(headerSize + timestampFieldSize + payload.size());
    // frameCount only fills the header; the payload is appended as passed.
    writeHeader(w, streamID, sequence, clampFrames(frameCount), flags, captureTimestampUs);
    w.bytes(payload);
    return w.take();
}

} // namespace tevorin::audio
