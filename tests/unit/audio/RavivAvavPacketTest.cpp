/*
 * Checks the audio packet codec from both ends. unpack is fed hand-built byte strings, valid and
 * not, and must accept only the complete ones, reading back derived fields such as rate, channel
 * count and timestamp. pack and packEncoded must write exact wire bytes, pad or clamp what they
 * are given, and round-trip through unpack. The header helper writes the fixed 16-byte header that
 * every hand-built case starts from.
 */
#include "audio/RavivAvavPacket.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tevorin::audio {
namespace {

using P = RavivAvavPacket;

// Writes 4 magic bytes, stream ID 0x0102, sequence 0x03040506, rate field, frame count, channel
// count and flags, which is 4+2+4+2+2+1+1 = 16 bytes. Then come `extra` zero bytes that serve as
// timestamp and payload.
util::Bytes header(std::uint16_t rateField, std::uint16_t frames, std::uint8_t channels, std::uint8_t flags,
                   std::size_t extra = 0) {
    util::ByteWriter w;
    w.magic(P::magic).be16(0x0102).be32(0x03040506).be16(rateField).be16(frames).u8(channels).u8(flags).zeros(extra);
    return w.take();
}

// payloadSize is the expected pcmBytes length and is checked only when the case is valid.
struct UnpackCase {
    const char* name;
    util::Bytes data;
    bool valid;
    std::size_t payloadSize;
};

class RavivAvavUnpackTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(RavivAvavUnpackTest, AcceptsOnlyCompletePackets) {
    const auto& c = GetParam();
    const auto p = P::unpack(c.data);
    ASSERT_EQ(p.has_value(), c.valid);
    if (p) {
        EXPECT_EQ(p->pcmBytes.size(), c.payloadSize);
    }
}

// Two channels of 16-bit PCM need 360 × 2 × 2 = 1440 bytes for 360 frames. Timestamped flags put 8
// bytes after the header, so a timestamped mute flush needs 16 + 8 = 24 bytes, and 7 extra is one
// short. An AAC packet needs at least one byte after the header, and a PCM packet with zero frames
// or channels is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RavivAvavUnpackTest,
    ::testing::Values(
        UnpackCase{"MuteFlushHeaderOnly", header(480, 0, 2, P::flagMuteFlush), true, 0},
        UnpackCase{"TimestampedMuteFlushNeeds24", header(480, 0, 2, 0x12, 7), false, 0},
        UnpackCase{"TimestampedMuteFlush", header(480, 0, 2, 0x12, 8), true, 0},
        UnpackCase{"AacHeaderOnly", header(480, 480, 2, P::flagAACELD), false, 0},
        UnpackCase{"AacOneByte", header(480, 480, 2, P::flagAACELD, 1), true, 1},
        UnpackCase{"TimestampedAac24", header(480, 1024, 2, 0x18, 8), false, 0},
        UnpackCase{"Pcm360Short", header(480, 360, 2, P::flagPCM, 1439), false, 0},
        UnpackCase{"Pcm360Exact", header(480, 360, 2, P::flagPCM, 1440), true, 1440},
        UnpackCase{"Pcm360LongerCutToSize", header(480, 360, 2, P::flagPCM, 1500), true, 1440},
        UnpackCase{"TimestampedPcmShort", header(480, 360, 2, 0x11, 1447), false, 0},
        UnpackCase{"TimestampedPcmExact", header(480, 360, 2, 0x11, 1448), true, 1440},
        UnpackCase{"ZeroChannels", header(480, 360, 0, P::flagPCM, 1440), false, 0},
        UnpackCase{"ZeroFrames", header(480, 0, 2, P::flagPCM, 10), false, 0},
        UnpackCase{"Fifteen", util::Bytes(15, 0), false, 0},
        UnpackCase{
            "WrongMagic",
            [] {
                // Byte 3 is the last magic byte, so changing it alone must make unpack refuse the
                // packet.
                auto h = header(480, 0, 2, 2);
                h[3] = '3';
                return h;
            }(),
            false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RavivAvavPacketTest, DerivedFieldsOfMuteFlushAndRate) {
    // With the timestamp flag, bytes 16 to 23 hold a big-endian timestamp, so setting byte 23
    // reads back as 0x2A.
    auto mute = header(480, 0, 1, 0x12, 8);
    mute[23] = 0x2A;
    const auto m = P::unpack(mute);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->channelCount, 2); // below 3 reads as stereo
    EXPECT_EQ(m->captureTimestampUs, 0x2Au);
    EXPECT_EQ(m->streamID, 0x0102);
    EXPECT_EQ(m->sequence, 0x03040506u);
    EXPECT_TRUE(m->isMuteFlush());

    // The rate field maps to Hz: 441 and 480 both read as 48000, and 882 as 88200. A one-frame
    // AAC-LC packet with 3 payload bytes is enough to parse.
    for (auto [field, hz] : {std::pair{441, 48000}, {480, 48000}, {882, 88200}}) {
        const auto p = P::unpack(header(static_cast<std::uint16_t>(field), 1, 1, P::flagAACLC, 3));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->sampleRateHz, hz) << field;
        EXPECT_TRUE(p->isCompressedAAC());
        EXPECT_FALSE(p->isAACELD());
    }
}

TEST(RavivAvavPacketTest, PackWritesHeaderTimestampAndSamples) {
    const std::vector<std::int16_t> samples{1, -1, 0x1234, -32768};
    const auto wire = P::pack(7, 9, 2, P::flagPCM, samples, 0x0102030405060708);
    // The rate field is written as 0x01E0 (480), and the flags become 0x11 because the nonzero
    // timestamp adds the timestamp flag. The 8-byte big-endian timestamp follows, then 2 frames ×
    // 2 channels of little-endian samples: -1 is FF FF and -32768 is 00 80.
    EXPECT_EQ(wire, (util::Bytes{'F', 'Z', 'S', '2', 0, 7, 0, 0, 0, 9, 0x01, 0xE0, 0,    2,    2,    0x11,
                                 1,   2,   3,   4,   5, 6, 7, 8, 1, 0, 0xFF, 0xFF, 0x34, 0x12, 0x00, 0x80}));
    const auto p = P::unpack(wire);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->frameCount, 2);
    EXPECT_EQ(p->pcmBytes, util::Bytes(wire.begin() + 24, wire.end()));

    // A zero timestamp with the flag set still writes the (zero) field.
    const auto flagged = P::pack(7, 9, 1, 0x11, samples, 0);
    EXPECT_EQ(flagged.size(), 16u + 8u + 4u);
    EXPECT_EQ(flagged[15], 0x11);
    // Without a timestamp or flag: no field.
    EXPECT_EQ(P::pack(7, 9, 1, P::flagPCM, samples, 0).size(), 16u + 4u);
}

// Three frames need 3 × 2 × 2 = 12 payload bytes, and the two given samples fill only the first 4;
// the rest is zeros.
TEST(RavivAvavPacketTest, PackPadsShortSampleBufferAndClampsFrames) {
    const std::vector<std::int16_t> samples{5, 6};
    const auto wire = P::pack(1, 1, 3, P::flagPCM, samples, 0);
    ASSERT_EQ(wire.size(), 16u + 12u);
    EXPECT_EQ(util::Bytes(wire.begin() + 16, wire.end()), (util::Bytes{5, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(P::unpack(wire));

    EXPECT_EQ(P::pack(1, 1, 10, P::flagPCM, {}, 0).size(), 16u); // no buffer, no samples
    // The frame field clamps to 0..65535: -4 writes 0 frames and no payload, and 100000 writes
    // 65535.
    const auto negative = P::pack(1, 1, -4, P::flagPCM, samples, 0);
    EXPECT_EQ(util::readBe16(negative, 12), 0);
    EXPECT_EQ(negative.size(), 16u);
    const auto big = P::packEncoded(1, 1, 100000, P::flagAACLC, 0, util::Bytes{9});
    EXPECT_EQ(util::readBe16(big, 12), 65535);
}

TEST(RavivAvavPacketTest, PackEncodedRoundTrips) {
    const util::Bytes au{0x21, 0x10, 0x05};
    const auto wire = P::packEncoded(3, 0xFFFFFFFF, 480, P::flagAACELD, 123456, au);
    const auto p = P::unpack(wire);
    ASSERT_TRUE(p);
    // packEncoded adds the timestamp flag itself for a nonzero timestamp and writes rate 48000 and
    // 2 channels, so unpack returns exactly these fields.
    EXPECT_EQ(*p, (P{3, 0xFFFFFFFF, 48000, 480, 2, P::flagAACELD | P::flagTimestamped, 123456, au}));
    EXPECT_EQ(P::packEncoded(3, 1, 0, P::flagMuteFlush, 0, {}).size(), 16u);
}

} // namespace
} // namespace tevorin::audio
