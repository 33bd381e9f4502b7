/*
 * Checks RelayFramePacket, which puts a 17-byte FZT2 header (magic, tier byte, big-endian 32-bit
 * sequence, big-endian 64-bit timestamp) in front of an inner frame. The cases cover the pack and
 * unpack round trip, the inputs unpack refuses, keyframe detection from the inner FZHV header,
 * rewrapping as FZFR, and reading time from an injected clock.
 */
#include "net/RelayFramePacket.hpp"
#include "fakes/ManualClock.hpp"
#include "net/StreamPackets.hpp"

#include <gtest/gtest.h>

namespace tevorin::net {
namespace {

// An 11-byte FZHV keyframe: the 9-byte header with no parameter sets, then the two payload bytes.
const util::Bytes keyFrame = *StreamPackets::packH264Frame(util::Bytes{0x65, 0x88}, true);

TEST(RelayFramePacketTest, PacksBigEndianHeaderAndRoundTrips) {
    const RelayFramePacket packet{RelayFramePacket::tierSecondary, 0x01020304, 0x0A0B0C0D0E0F1011, keyFrame};
    const util::Bytes wire = packet.pack();
    ASSERT_EQ(wire.size(), Fzt2View::headerSize + keyFrame.size());
    // Byte 4 is the tier, 1 for secondary. Bytes 5-8 hold 0x01020304 and bytes 9-16 the timestamp,
    // each most significant byte first.
    EXPECT_EQ(util::Bytes(wire.begin(), wire.begin() + 17),
              (util::Bytes{'F', 'Z', 'T', '2', 1, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11}));
    EXPECT_EQ(RelayFramePacket::unpack(wire), packet);
}

TEST(RelayFramePacketTest, RejectsShortWrongMagicBadTierOrEmptyInner) {
    const util::Bytes wire = RelayFramePacket{RelayFramePacket::tierPrimary, 1, 2, keyFrame}.pack();
    EXPECT_FALSE(RelayFramePacket::unpack(util::ByteView(wire).first(17))); // header only: empty inner
    // One inner byte is enough, because unpack does not require the inner bytes to be a whole FZHV
    // frame.
    EXPECT_TRUE(RelayFramePacket::unpack(util::ByteView(wire).first(18)));
    util::Bytes badTier = wire;
    badTier[4] = 2; // inner frame is still valid
    EXPECT_FALSE(RelayFramePacket::unpack(badTier));
    util::Bytes badMagic = wire;
    badMagic[3] = '3';
    EXPECT_FALSE(RelayFramePacket::unpack(badMagic));
}

TEST(RelayFramePacketTest, KeyframeNeedsFzhvWithKeyByte) {
    EXPECT_TRUE((RelayFramePacket{RelayFramePacket::tierPrimary, 0, 0, keyFrame}.isKeyframe()));
    EXPECT_FALSE(
        (RelayFramePacket{RelayFramePacket::tierPrimary, 0, 0, *StreamPackets::packH264Frame(util::Bytes{1}, false)}
             .isKeyframe()));
    EXPECT_FALSE((RelayFramePacket{RelayFramePacket::tierPrimary, 0, 0, util::Bytes{'F', 'Z', 'H', 'V'}}.isKeyframe()));
    EXPECT_FALSE(
        (RelayFramePacket{RelayFramePacket::tierPrimary, 0, 0, util::Bytes{'A', 'P', 'V', 'D', 1}}.isKeyframe()));
}

TEST(RelayFramePacketTest, FzfrWireDataMatchesFrameWrapper) {
    const RelayFramePacket packet{RelayFramePacket::tierSecondary, 7, 9, keyFrame};
    // Tier, sequence and timestamp are dropped, and only the inner frame is rewrapped.
    EXPECT_EQ(packet.asFZFRWireData(), StreamPackets::packWireFrame(keyFrame).wire);
}

TEST(RelayFramePacketTest, NowMicrosReadsInjectedUptime) {
    platform::fake::ManualClock clock({}, 5'000'000);
    clock.advance(0.25);
    // The clock starts at 5,000,000 and advance takes seconds, so 0.25 adds 250,000 microseconds.
    EXPECT_EQ(RelayFramePacket::nowMicros(clock), 5'250'000u);
}

} // namespace
} // namespace tevorin::net
