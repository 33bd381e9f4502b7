/*
 * Packs an audio packet into the "APAU" wire layout and reads it back: a 28-byte header with
 * big-endian sequence, timestamp and clock ID, a little-endian sample rate, one byte each for
 * channels, bit depth and format bits, a zero byte, then the raw PCM.
 */
#include "net/AirPlayAudioPacket.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tevorin::net {

util::Bytes AirPlayAudioPacket::pack() const {
    // Half away from zero, saturating: the field cannot hold a negative, NaN or oversized rate.
    std::uint32_t rate = 0;
    if (sampleRate >= 0) {
        const double rounded = std::round(sampleRate);
        // Rounding comes before the cap, so 44100.4 becomes 44100, and any value at or above the
        // largest uint32 saturates to it instead of overflowing the cast.
        rate = rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                   ? std::numeric_limits<std::uint32_t>::max()
                   : static_cast<std::uint32_t>(rounded);
    }
    // Bit 0 marks float samples and bit 1 interleaving; the byte written after these is always
    // zero and unpack() never reads it.
    const std::uint8_t formatBits = static_cast<std::uint8_t>((isFloat ? 0x01 : 0) | (isInterleaved ? 0x02 : 0));
    util::ByteWriter w(headerSize + pcm.size());
    // Channels above 255 are clamped to one byte, so 300 channels read back as 255.
    w.magic(magic)
        .u8(version)
        .u8(flags)
        .be16(sequenceNumber)
        .be64(ptsNanoseconds)
        .be32(clockID)
        .le32(rate)
        .u8(static_cast<std::uint8_t>(std::min<std::uint32_t>(channels, 255)))
        .u8(bits)
        .u8(formatBits)
        .u8(0)
        .bytes(pcm);
    return w.take();
}

std::optional<AirPlayAudioPacket> AirPlayAudioPacket::unpack(util::ByteView data) {
    if (data.size() < headerSize || !util::hasMagic(data, magic)) return std::nullopt;
    const std::uint32_t rate = util::readLe32(data, 20);
    // A zero rate, channel count or bit depth is refused, so a packet packed from a negative or
    // NaN rate (written as 0) never unpacks.
    if (rate == 0 || data[24] == 0 || data[25] == 0) return std::nullopt;
    AirPlayAudioPacket p;
    p.version = data[4];
    p.flags = data[5];
    p.sequenceNumber = util::readBe16(data, 6);
    p.ptsNanoseconds = util::readBe64(data, 8);
    p.clockID = util::readBe32(data, 16);
    p.sampleRate = static_cast<double>(rate);
    p.channels = data[24];
    p.bits = data[25];
    p.isFloat = (data[26] & 0x01) != 0;
    p.isInterleaved = (data[26] & 0x02) != 0;
    // The payload is every byte after the header, and may be empty.
    p.pcm.assign(data.begin() + headerSize, data.end());
    return p;
}

} // namespace tevorin::net
