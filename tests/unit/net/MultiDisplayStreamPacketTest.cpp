/*
 * Checks that MultiDisplayStreamPacket packs to a fixed byte layout, that unpack gives back an
 * equal packet, and which inputs unpack accepts or refuses.
 */
#include "net/MultiDisplayStreamPacket.hpp"

#include <gtest/gtest.h>

namespace tevorin::net {
namespace {

TEST(MultiDisplayStreamPacketTest, PacksLayoutAndRoundTrips) {
    const MultiDisplayStreamPacket packet{0xA1B2C3D4, 2, true, 0x0102030405060708, 1920, 1080, util::Bytes{9, 8, 7}};
    const util::Bytes wire = packet.pack();
    EXPECT_EQ(wire, (util::Bytes{'A', 'P', 'V', 'D', 0xA1, 0xB2, 0xC3, 0xD4, 2, 1, 1, 2, 3, 4,
                                 5,   6,   7,   8,   0x07, 0x80, 0x04, 0x38, 0, 0, 9, 8, 7}));
    EXPECT_EQ(MultiDisplayStreamPacket::unpack(wire), packet);
}

TEST(MultiDisplayStreamPacketTest, BoundariesAndLenientFields) {
    util::Bytes header = MultiDisplayStreamPacket{1, 0, false, 0, 0, 0, {}}.pack();
    // An empty packet packs to just its 24-byte header. So exactly 24 bytes unpack to an empty
    // videoData, while the first 23 bytes must not unpack.
    ASSERT_EQ(header.size(), 24u);
    const auto empty = MultiDisplayStreamPacket::unpack(header);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->videoData.empty());
    EXPECT_FALSE(MultiDisplayStreamPacket::unpack(util::ByteView(header).first(23)));

    header[9] = 2;     // only 1 means keyframe
    header[22] = 0xFF; // reserved bytes are ignored
    const auto lenient = MultiDisplayStreamPacket::unpack(header);
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(lenient->isKeyframe);
    // A changed first byte makes unpack refuse the packet, unlike the keyframe and reserved-byte
    // changes above.
    header[0] = 'X';
    EXPECT_FALSE(MultiDisplayStreamPacket::unpack(header));
}

} // namespace
} // namespace tevorin::net
