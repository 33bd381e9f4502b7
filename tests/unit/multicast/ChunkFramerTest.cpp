/*
 * Checks how ChunkFramer turns a message into datagrams through frameMessage, whose result lists
 * chunk (C), parity (P) and pace events. Messages that already start with the FZMC or FZFE tag
 * pass unchanged, and the FZHV message is chunked even at 100 bytes. The other cases go raw up to
 * 1472 bytes and are chunked above. A chunk carries up to 1360 payload bytes after a 12-byte
 * header with the message ID at offset 4; a parity datagram has a 16-byte header.
 */
#include "MulticastTestSupport.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tevorin::multicast {
namespace {

using test::frameMessage;
using test::videoMessage;
using Framing = ChunkFramer::Framing;

ChunkFramer makeFramer() {
    // Every ID draw gives the same value, yet the first chunked message carries ID 1, as the
    // header checks below show.
    return ChunkFramer([] { return 0x12345678u; });
}

// Fills n bytes with 0x5A and overwrites the start with the prefix, stopping at its terminator or
// at n.
util::Bytes bytesWithPrefix(const char* prefix, std::size_t n) {
    util::Bytes m(n, 0x5A);
    for (std::size_t i = 0; prefix[i] != 0 && i < n; ++i)
        m[i] = static_cast<std::uint8_t>(prefix[i]);
    return m;
}

struct FramingCase {
    const char* name;
    util::Bytes message;
    Framing framing;
    std::size_t datagrams;
};

class FramingChoiceTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingChoiceTest, ChoosesFramingAndDatagramCount) {
    auto framer = makeFramer();
    const auto& c = GetParam();
    const auto framed = frameMessage(framer, c.message);
    EXPECT_EQ(framed.framing, c.framing);
    ASSERT_EQ(framed.datagrams.size(), c.datagrams);
    if (c.framing != Framing::chunked) {
        EXPECT_EQ(framed.datagrams.front(), c.message);
    }
}

// Worked counts: 1361, 1473 and 2000 bytes each need two chunks of at most 1360 bytes plus one
// parity, three datagrams; 1472 bytes is the largest raw message.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramingChoiceTest,
    ::testing::Values(FramingCase{"AlreadyChunk", bytesWithPrefix("FZMC", 3000), Framing::alreadyFramed, 1},
                      FramingCase{"AlreadyParity", bytesWithPrefix("FZFE", 20), Framing::alreadyFramed, 1},
                      FramingCase{"SmallVideoStillChunked", bytesWithPrefix("FZHV", 100), Framing::chunked, 1},
                      FramingCase{"TieredVideoChunked", bytesWithPrefix("FZT2", 1361), Framing::chunked, 3},
                      FramingCase{"Audio500Raw", bytesWithPrefix("FZS2", 500), Framing::raw, 1},
                      FramingCase{"AtDirectLimitRaw", bytesWithPrefix("FZAU", 1472), Framing::raw, 1},
                      FramingCase{"AboveDirectLimitChunked", bytesWithPrefix("FZAU", 1473), Framing::chunked, 3},
                      FramingCase{"Audio2000Chunked", bytesWithPrefix("APAU", 2000), Framing::chunked, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkFramerTest, SingleChunkVideoHasCountOneAndNoParity) {
    auto framer = makeFramer();
    const auto message = videoMessage(1360);
    const auto framed = frameMessage(framer, message);
    ASSERT_EQ(framed.events, (std::vector<std::string>{"C0"}));
    const auto& d = framed.datagrams[0];
    EXPECT_EQ(util::Bytes(d.begin(), d.begin() + 12), (util::Bytes{'F', 'Z', 'M', 'C', 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(util::Bytes(d.begin() + 12, d.end()), message);
}

TEST(ChunkFramerTest, TwoChunkMessageParityCoversLongestWithLengthXor) {
    auto framer = makeFramer();
    const auto message = videoMessage(1361);
    const auto framed = frameMessage(framer, message);
    ASSERT_EQ(framed.events, (std::vector<std::string>{"C0", "C1", "P0"}));
    EXPECT_EQ(framed.datagrams[0].size(), 12u + 1360u);
    EXPECT_EQ(framed.datagrams[1].size(), 12u + 1u);
    const auto& p = framed.datagrams[2];
    ASSERT_EQ(p.size(), 16u + 1360u);
    // The parity payload is as long as the longer chunk: byte 0 XORs both chunks' first bytes, and
    // every later byte equals chunk 0's, since chunk 1 holds one byte; the header ends with 1360
    // XOR 1.
    const std::uint16_t xorLen = 1360 ^ 1;
    EXPECT_EQ(util::Bytes(p.begin(), p.begin() + 16),
              (util::Bytes{'F', 'Z', 'F', 'E', 0, 0, 0, 1, 0, 0, 0, 2, 0, 2, static_cast<std::uint8_t>(xorLen >> 8),
                           static_cast<std::uint8_t>(xorLen)}));
    EXPECT_EQ(p[16], message[0] ^ message[1360]);
    for (std::size_t k = 1; k < 1360; ++k)
        ASSERT_EQ(p[16 + k], message[k]) << k;
}

TEST(ChunkFramerTest, NineChunksGetParityForFirstGroupOnly) {
    auto framer = makeFramer();
    const auto framed = frameMessage(framer, videoMessage(8 * 1360 + 10));
    // The first eight chunks form a group with P0; the ninth, alone in its group, gets no parity,
    // as a one-chunk message gets none.
    EXPECT_EQ(framed.events, (std::vector<std::string>{"C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "P0", "C8"}));
}

TEST(ChunkFramerTest, PacesAfterEveryEighthChunkOnlyAboveSixteenChunks) {
    auto framer = makeFramer();
    const auto sixteen = frameMessage(framer, videoMessage(16 * 1360));
    EXPECT_EQ(std::count(sixteen.events.begin(), sixteen.events.end(), "pace"), 0);

    const auto seventeen = frameMessage(framer, videoMessage(16 * 1360 + 1));
    // Exactly 16 chunks never pace; 17 have parity after C7 and C15 and a pace step after C8 and
    // C16.
    std::vector<std::string> expected;
    for (int i = 0; i < 17; ++i) {
        expected.push_back("C" + std::to_string(i));
        if (i == 7 || i == 15) expected.push_back("P" + std::to_string(i - 7));
        if (i == 8 || i == 16) expected.push_back("pace");
    }
    EXPECT_EQ(seventeen.events, expected);
}

TEST(ChunkFramerTest, MessageIdsStartAtOneWrapAndRestartRandomly) {
    std::deque<std::uint32_t> draws{0, 0xFFFFFFFFu}; // zero is outside the range and is drawn again
    ChunkFramer framer([&] {
        const auto v = draws.front();
        draws.pop_front();
        return v;
    });
    const auto idOf = [](const test::Framed& f) { return util::readBe32(f.datagrams.front(), 4); };
    // A raw message takes no ID, so IDs run 1 then 2; restart() takes the next ID from the draws,
    // skipping the 0, and 0xFFFFFFFF plus one wraps to 0 in 32 bits.
    EXPECT_EQ(idOf(frameMessage(framer, videoMessage(10))), 1u);
    frameMessage(framer, util::Bytes(500, 1)); // raw: takes no ID
    EXPECT_EQ(idOf(frameMessage(framer, videoMessage(10))), 2u);

    framer.restart();
    EXPECT_EQ(framer.nextMessageID(), 0xFFFFFFFFu);
    EXPECT_EQ(idOf(frameMessage(framer, videoMessage(10))), 0xFFFFFFFFu);
    EXPECT_EQ(idOf(frameMessage(framer, videoMessage(10))), 0u);
}

} // namespace
} // namespace tevorin::multicast
