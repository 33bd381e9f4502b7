/*
 * Checks the bytes AirPlayAudioPacket::pack writes and what unpack accepts back: a 28-byte header
 * of magic, fixed-order fields and a little-endian sample rate, then the PCM bytes.
 */
#include "net/AirPlayAudioPacket.hpp"
#include "net/StreamPackets.hpp"

#include <gtest/gtest.h>

namespace tevorin::net {
namespace {

// Channels is 300 here, more than one byte holds; the packed byte at offset 24 saturates at 255
// rather than wrapping.
AirPlayAudioPacket sample() {
    return AirPlayAudioPacket{3,  0x80, 0x1234, 0x1122334455667788, 0xCAFEBABE, 44100.5, 300,
                              16, true, true,   util::Bytes{5, 6}};
}

TEST(AirPlayAudioPacketTest, PacksLayoutWithLittleEndianRate) {
    const util::Bytes wire = sample().pack();
    EXPECT_EQ(wire, (util::Bytes{'A', 'P', 'A', 'U', 3, 0x80, 0x12, 0x34, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0xCA, 0xFE, 0xBA, 0xBE, 0x45, 0xAC, 0, 0, // 44100.5 rounds half away
                                                                                 // from zero to 44101
                                 255, 16, 0x03, 0, 5, 6}));
    // Unpack cannot undo the rounding or clamping done by pack, so the expected packet takes the
    // wire values 44101 and 255, and the StreamPackets wrappers must give the same.
    auto expected = sample();
    expected.sampleRate = 44101;
    expected.channels = 255;
    EXPECT_EQ(AirPlayAudioPacket::unpack(wire), expected);
    EXPECT_EQ(StreamPackets::unpackAirPlayAudio(StreamPackets::packAirPlayAudio(sample())), expected);
}

TEST(AirPlayAudioPacketTest, RateFieldIsReadLittleEndian) {
    util::Bytes wire = sample().pack();
    // Offsets 20 to 23 hold the rate; read little-endian, the bytes 00 00 AC 44 give 0x44AC0000,
    // which is 1152122880.
    wire[20] = 0x00;
    wire[21] = 0x00;
    wire[22] = 0xAC;
    wire[23] = 0x44; // 44100 written big-endian
    const auto parsed = AirPlayAudioPacket::unpack(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sampleRate, 1152122880.0);
}

TEST(AirPlayAudioPacketTest, HeaderOnlyIsEmptyPcmAndZeroFormatIsRejected) {
    auto p = sample();
    p.pcm.clear();
    const util::Bytes header = p.pack();
    ASSERT_EQ(header.size(), 28u);
    const auto parsed = AirPlayAudioPacket::unpack(header);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->pcm.empty());
    // One byte short of the 28-byte header is refused even though every field present is sound.
    EXPECT_FALSE(AirPlayAudioPacket::unpack(util::ByteView(header).first(27)));
    // Offset 24 holds channels and offset 25 holds bits; a zero in either makes unpack refuse the
    // header.
    for (std::size_t field : {24u, 25u}) {
        util::Bytes bad = header;
        bad[field] = 0;
        EXPECT_FALSE(AirPlayAudioPacket::unpack(bad)) << field;
    }
    util::Bytes zeroRate = header;
    std::fill(zeroRate.begin() + 20, zeroRate.begin() + 24, 0);
    EXPECT_FALSE(AirPlayAudioPacket::unpack(zeroRate));
}

} // namespace
} // namespace tevorin::net
