/*
 * Exercises StreamPackets across three formats. The first is the FZHV H.264 frame: a 9-byte header
 * of magic, key byte and two big-endian parameter-set lengths, then the sets, then the payload.
 * The others are the audio packet with its 14-byte format header and the FZFR wrapper, with its
 * keyframe and H.264 classification. Hand-built headers and a parameterized table reach length
 * fields that packH264Frame never writes, such as lengths that overrun the buffer.
 */
#include "net/StreamPackets.hpp"
#include "net/RelayFramePacket.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tevorin::net {
namespace {

util::Bytes bytesOf(const std::string& text) {
    return util::Bytes(text.begin(), text.end());
}

// Writes the 9-byte FZHV header by hand, so a case can declare any SPS and PPS length, including
// one larger than the bytes that follow.
util::Bytes fzhvHeader(std::uint8_t key, std::uint16_t spsLen, std::uint16_t ppsLen) {
    util::ByteWriter w;
    w.magic(FzhvView::magic).u8(key).be16(spsLen).be16(ppsLen);
    return w.take();
}

TEST(StreamPacketsTest, H264FrameRoundTripsWithAndWithoutParameterSets) {
    const util::Bytes sps = bytesOf("SPS!"), pps = bytesOf("pp"), payload = bytesOf("access-unit");
    const auto full = StreamPackets::packH264Frame(payload, true, sps, pps);
    ASSERT_TRUE(full);
    // The size is 9 header bytes, then the 4-byte SPS and 2-byte PPS, then the 11-byte payload: 26
    // bytes.
    EXPECT_EQ(full->size(), 9 + 4 + 2 + payload.size());
    EXPECT_EQ((*full)[4], 1);
    const auto parsed = StreamPackets::unpackH264Frame(*full);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (StreamPackets::H264Frame{payload, true, sps, pps}));

    const auto bare = StreamPackets::packH264Frame(payload, false);
    ASSERT_TRUE(bare);
    const auto bareParsed = StreamPackets::unpackH264Frame(*bare);
    ASSERT_TRUE(bareParsed);
    // A zero length field reads back as an absent set, not an empty one.
    EXPECT_EQ(*bareParsed, (StreamPackets::H264Frame{payload, false, std::nullopt, std::nullopt}));
}

TEST(StreamPacketsTest, H264FrameRefusesParameterSetTooLongForItsField) {
    const util::Bytes huge(65536, 0x67);
    // The lengths are 16-bit fields, so 65535 bytes is the largest set that packs; 65536 makes
    // packing fail.
    EXPECT_FALSE(StreamPackets::packH264Frame(bytesOf("x"), true, huge));
    EXPECT_TRUE(StreamPackets::packH264Frame(bytesOf("x"), true, util::Bytes(65535, 0x67)));
}

struct FzhvCase {
    const char* name;
    util::Bytes packet;
    bool valid;
    std::optional<util::Bytes> sps;
    util::Bytes payload;
    bool key;
};

class FzhvUnpackTest : public ::testing::TestWithParam<FzhvCase> {};

TEST_P(FzhvUnpackTest, ParsesOrRejects) {
    const auto& c = GetParam();
    const auto parsed = StreamPackets::unpackH264Frame(c.packet);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!parsed) return;
    EXPECT_EQ(parsed->sps, c.sps);
    EXPECT_EQ(parsed->annexB, c.payload);
    EXPECT_EQ(parsed->key, c.key);
}

util::Bytes concat(util::Bytes a, const util::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The rows show several rules. A zero length reads as no set, and a header with no payload is
// refused. Only key byte 1 marks a keyframe. An SPS length that overruns is ignored, and a set
// that leaves no payload byte makes the packet invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, FzhvUnpackTest,
    ::testing::Values(
        FzhvCase{
            "TenBytesBothZeroIsOneBytePayload", concat(fzhvHeader(1, 0, 0), {0xAB}), true, std::nullopt, {0xAB}, true},
        FzhvCase{"NineBytesRejected", fzhvHeader(1, 0, 0), false, {}, {}, false},
        FzhvCase{"WrongMagic", concat(bytesOf("FZHX"), util::Bytes(6, 0)), false, {}, {}, false},
        FzhvCase{"KeyByteTwoIsNotKey", concat(fzhvHeader(2, 0, 0), {1, 2}), true, std::nullopt, {1, 2}, false},
        // The SPS length overruns, so it reads as absent and the bytes stay payload.
        FzhvCase{"SpsOverrunFallsBackToPayload",
                 concat(fzhvHeader(1, 50, 0), {1, 2, 3}),
                 true,
                 std::nullopt,
                 {1, 2, 3},
                 true},
        FzhvCase{"SpsConsumesEverythingRejected", concat(fzhvHeader(1, 3, 0), {1, 2, 3}), false, {}, {}, false},
        FzhvCase{"SpsThenPayload", concat(fzhvHeader(0, 2, 0), {7, 8, 9}), true, util::Bytes{7, 8}, {9}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamPacketsTest, AudioWritesClampedChannelsRoundedLittleEndianRate) {
    const util::Bytes pcm{1, 2, 3, 4};
    const auto packet = StreamPackets::packAudio(pcm, AudioFormatInfo{44100.4, 300, 16, false, true});
    // 14 header bytes plus the 4 PCM bytes.
    ASSERT_EQ(packet.size(), 18u);
    // Bytes 4-7 are the rate 44100.4 rounded to 44100, which is 0xAC44 little-endian. Byte 8 is
    // the channel count 300 clamped to 255, byte 9 is 16 bits, and bytes 10 and 11 carry the two
    // flags.
    EXPECT_EQ(util::Bytes(packet.begin() + 4, packet.begin() + 14),
              (util::Bytes{0x44, 0xAC, 0, 0, 255, 16, 0, 1, 0, 0}));
    const auto parsed = StreamPackets::unpackAudio(packet);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->format, (AudioFormatInfo{44100.0, 255, 16, false, true}));
    EXPECT_EQ(parsed->pcm, pcm);
}

TEST(StreamPacketsTest, AudioRejectsShortOrZeroFormat) {
    const auto good = StreamPackets::packAudio(util::Bytes{9}, AudioFormatInfo{48000, 2, 32, true, true});
    EXPECT_TRUE(StreamPackets::unpackAudio(good));
    // A header without PCM bytes is refused.
    EXPECT_FALSE(StreamPackets::unpackAudio(util::ByteView(good).first(14)));
    // Offsets 4, 8 and 9 are the rate, channel count and bit depth. Any one of them at zero makes
    // the packet invalid.
    for (std::size_t zeroed : {4u, 8u, 9u}) {
        util::Bytes bad = good;
        bad[zeroed] = 0;
        if (zeroed == 4) bad[5] = 0; // 48000 = 0x0000BB80 little-endian
        EXPECT_FALSE(StreamPackets::unpackAudio(bad)) << "field at " << zeroed;
    }
}

TEST(StreamPacketsTest, WireFrameWrapsAndClassifies) {
    const util::Bytes key = *StreamPackets::packH264Frame(bytesOf("idr"), true);
    const auto wrapped = StreamPackets::packWireFrame(key);
    EXPECT_EQ(wrapped.wire, concat(bytesOf("FZFR"), key));
    EXPECT_TRUE(wrapped.isH264);
    EXPECT_TRUE(wrapped.isKeyframe);

    const auto inter = StreamPackets::packWireFrame(*StreamPackets::packH264Frame(bytesOf("p"), false));
    EXPECT_TRUE(inter.isH264);
    EXPECT_FALSE(inter.isKeyframe);

    const auto other = StreamPackets::packWireFrame(bytesOf("FZHV")); // exactly 4 bytes: not H.264
    EXPECT_FALSE(other.isH264);
    // A frame that is not H.264 is still reported as a keyframe.
    EXPECT_TRUE(other.isKeyframe);
}

TEST(StreamPacketsTest, InspectWireFrameClassifiesEachWrapper) {
    using Kind = StreamPackets::WireFrameKind;
    const util::Bytes inter = *StreamPackets::packH264Frame(bytesOf("p"), false);
    const util::Bytes key = *StreamPackets::packH264Frame(bytesOf("i"), true);
    // Kind compares as {keyframe, H.264}, so a wrapped delta frame is {false, true}.
    EXPECT_EQ(StreamPackets::inspectWireFrame(StreamPackets::packWireFrame(inter).wire), (Kind{false, true}));
    EXPECT_EQ(StreamPackets::inspectWireFrame(StreamPackets::packWireFrame(key).wire), (Kind{true, true}));
    // FZT2 packets are classified from their inner frame, whatever their tier.
    EXPECT_EQ(StreamPackets::inspectWireFrame(RelayFramePacket{RelayFramePacket::tierPrimary, 1, 2, inter}.pack()),
              (Kind{false, true}));
    EXPECT_EQ(StreamPackets::inspectWireFrame(RelayFramePacket{RelayFramePacket::tierSecondary, 1, 2, key}.pack()),
              (Kind{true, true}));
    // Boundaries: FZT2 needs 22 bytes, FZFR needs 9; shorter or foreign reads as (key, not H.264).
    const util::Bytes t2 = RelayFramePacket{RelayFramePacket::tierPrimary, 1, 2, inter}.pack();
    // 17 header bytes plus the FZHV magic and key byte make 22. With 21 the key byte is missing,
    // so the packet reads as foreign, even though unpack itself accepts 18 bytes.
    EXPECT_EQ(StreamPackets::inspectWireFrame(util::ByteView(t2).first(21)), (Kind{true, false}));
    const util::Bytes fr = StreamPackets::packWireFrame(inter).wire;
    // 9 bytes are the 4-byte FZFR magic plus the inner magic and key byte; the inner length fields
    // are not needed.
    EXPECT_EQ(StreamPackets::inspectWireFrame(util::ByteView(fr).first(9)), (Kind{false, true}));
    EXPECT_EQ(StreamPackets::inspectWireFrame(util::ByteView(fr).first(8)), (Kind{true, false}));
    EXPECT_EQ(StreamPackets::inspectWireFrame(bytesOf("APVDxxxxxxxxxxxxxxxxxxxxxx")), (Kind{true, false}));
}

} // namespace
} // namespace tevorin::net
