/*
 * Checks ChunkReassembler only through ingest and buckets(). Hand-built chunk and parity
 * datagrams, or a ChunkFramer's output with chosen datagrams removed or reversed, go in, and each
 * test compares what comes out and which unfinished buckets remain. feed and without turn a
 * datagram list into delivered messages and apply losses. Two parameterized suites cover recovery
 * patterns and malformed input, and single tests fix the rules for stale and wrapping IDs,
 * eviction, completion order, parity lengths and the cap on held bytes.
 */
#include "multicast/ChunkReassembler.hpp"
#include "MulticastTestSupport.hpp"
#include "multicast/ChunkConstants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace tevorin::multicast {
namespace {

using test::chunkDatagram;
using test::frameMessage;
using test::parityDatagram;
using test::videoMessage;

// Feeds datagrams in order; returns every message delivered.
std::vector<util::Bytes> feed(ChunkReassembler& r, const std::vector<util::Bytes>& datagrams) {
    std::vector<util::Bytes> out;
    for (const auto& d : datagrams) {
        // An ingest that completes nothing returns an empty optional, so out holds only finished
        // or passed-through messages, in the order they came out.
        if (auto m = r.ingest(d)) out.push_back(std::move(*m));
    }
    return out;
}

std::vector<util::Bytes> without(std::vector<util::Bytes> v, std::vector<std::size_t> drop) {
    // Erasing from the highest position down keeps each lower index pointing at the same datagram:
    // {0, 12, 22} erases 22, then 12, then 0, so indices always refer to send order.
    std::sort(drop.rbegin(), drop.rend());
    for (std::size_t i : drop)
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    return v;
}

std::unique_ptr<ChunkFramer> framerStartingAt(std::uint32_t first = 1) {
    // restart() is called only for a non-default start; the tests passing 100 and 0xFFFFFFFF
    // expect their first framed message to carry that ID.
    auto framer = std::make_unique<ChunkFramer>([first] { return first; });
    if (first != 1) framer->restart();
    return framer;
}

TEST(ChunkReassemblerTest, ShortOrForeignDatagramsAreDeliveredRaw) {
    ChunkReassembler r;
    const util::Bytes audio(500, 0x42);
    const util::Bytes shortChunk = chunkDatagram(5, 0, 2, {});         // 12 bytes: not a chunk
    const util::Bytes shortParity = parityDatagram(5, 0, 2, 2, 0, {}); // 16 bytes: not a parity
    // A chunk needs payload past its 12-byte header and a parity datagram past its 16-byte one, so
    // bare headers come back unchanged like any foreign datagram.
    EXPECT_EQ(feed(r, {audio, shortChunk, shortParity}), (std::vector<util::Bytes>{audio, shortChunk, shortParity}));
    EXPECT_TRUE(r.buckets().empty());
}

// Loss and ordering patterns applied to framed messages; all must reassemble to the original.
struct RecoveryCase {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> dropped; // datagram positions in send order
    bool reverse;                     // deliver the rest in reverse (parity before its chunks)
    // When false, nothing may be delivered and the unfinished message must be the one bucket left.
    bool delivered;
};

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryTest, ReassemblesOrAbandons) {
    const auto& c = GetParam();
    auto framer = framerStartingAt();
    const auto message = videoMessage(c.size);
    // Losses are applied in send order before any reversal, matching the positions listed above
    // the instantiation.
    auto datagrams = without(frameMessage(*framer, message).datagrams, c.dropped);
    if (c.reverse) std::reverse(datagrams.begin(), datagrams.end());
    ChunkReassembler r;
    const auto out = feed(r, datagrams);
    if (c.delivered) {
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], message);
        EXPECT_TRUE(r.buckets().empty());
        EXPECT_EQ(r.lastDeliveredMessageID(), 1u);
    } else {
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(r.buckets().size(), 1u);
    }
}

// Send order for 1,361 bytes: C0 C1 P0. For 9 chunks: C0..C7 P0 C8. For 20 chunks: C0..C7 P0 C8..C15 P8 C16..C19 P16.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryTest,
    ::testing::Values(RecoveryCase{"SingleChunk", 1360, {}, false, true},
                      RecoveryCase{"TwoChunksComplete", 1361, {}, false, true},
                      RecoveryCase{"ShortLastChunkLostRepaired", 1361, {1}, false, true},
                      RecoveryCase{"LongFirstChunkLostParityFirst", 1361, {0}, true, true},
                      RecoveryCase{"LossRepairedParityAfter", 9 * 1360, {3}, false, true},
                      RecoveryCase{"LossRepairedParityBefore", 9 * 1360, {3}, true, true},
                      RecoveryCase{"LoneLastChunkLostIsFatal", 9 * 1360, {9}, false, false},
                      RecoveryCase{"TwoLossesInGroupAreFatal", 9 * 1360, {2, 5}, false, false},
                      RecoveryCase{"OneLossPerGroupRepaired", 19 * 1360 + 7, {0, 12, 22}, false, true},
                      RecoveryCase{"OneLossPerGroupRepairedReversed", 19 * 1360 + 7, {7, 9, 19}, true, true},
                      RecoveryCase{"ParityLostOnlyStillComplete", 19 * 1360 + 7, {8, 17}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkReassemblerTest, IrregularChunksInMixedOrderConcatenateByIndex) {
    ChunkReassembler r;
    EXPECT_FALSE(r.ingest(chunkDatagram(8, 2, 4, util::Bytes{20, 21, 22})));
    EXPECT_FALSE(r.ingest(chunkDatagram(8, 0, 4, util::Bytes{0})));
    EXPECT_FALSE(r.ingest(chunkDatagram(8, 2, 4, util::Bytes{99}))); // duplicate index: ignored
    EXPECT_FALSE(r.ingest(chunkDatagram(8, 3, 4, util::Bytes{30, 31})));
    // 6 = 3 + 1 + 2 from indices 2, 0 and 3: the duplicate's byte is not counted, so the first
    // copy of an index wins.
    EXPECT_EQ(r.buckets().front().totalBytes(), 6u);
    // Index 1 completes the four, giving 1 + 5 + 3 + 2 = 11 bytes in index order.
    EXPECT_EQ(r.ingest(chunkDatagram(8, 1, 4, util::Bytes{10, 11, 12, 13, 14})),
              (util::Bytes{0, 10, 11, 12, 13, 14, 20, 21, 22, 30, 31}));
}

TEST(ChunkReassemblerTest, DuplicatesAndOlderMessagesAreDroppedAfterDelivery) {
    auto framer = framerStartingAt(100);
    const auto first = frameMessage(*framer, videoMessage(3000, 1)).datagrams; // ID 100
    ChunkReassembler r;
    ASSERT_EQ(feed(r, first).size(), 1u);
    EXPECT_TRUE(feed(r, first).empty()); // every datagram of a delivered message is stale
    EXPECT_TRUE(r.buckets().empty());
    // 4,095 IDs back is still stale; 4,096 back is outside the window and assembles again.
    EXPECT_TRUE(r.ingest(chunkDatagram(100 - 4095, 0, 2, util::Bytes{1})) == std::nullopt);
    EXPECT_TRUE(r.buckets().empty());
    // 100 - 4096 wraps to a large unsigned ID outside the 4,096-wide stale window, so a bucket
    // opens; with count 2 and one chunk it stays unfinished.
    EXPECT_FALSE(r.ingest(chunkDatagram(100 - 4096, 0, 2, util::Bytes{1})));
    EXPECT_EQ(r.buckets().size(), 1u);
}

TEST(ChunkReassemblerTest, MessageIdWrapsPastMaximum) {
    auto framer = framerStartingAt(0xFFFFFFFFu);
    const auto a = videoMessage(2000, 1), b = videoMessage(2000, 2);
    const auto da = frameMessage(*framer, a).datagrams; // ID 0xFFFFFFFF
    const auto db = frameMessage(*framer, b).datagrams; // ID 0
    ChunkReassembler r;
    EXPECT_EQ(feed(r, da), (std::vector<util::Bytes>{a}));
    // ID 0 follows 0xFFFFFFFF and must count as newer, not stale, though it is numerically
    // smaller.
    EXPECT_EQ(feed(r, db), (std::vector<util::Bytes>{b}));
    EXPECT_EQ(r.lastDeliveredMessageID(), 0u);
}

TEST(ChunkReassemblerTest, EleventhConcurrentMessageEvictsOldest) {
    ChunkReassembler r;
    for (std::uint32_t id = 1; id <= 11; ++id)
        EXPECT_FALSE(r.ingest(chunkDatagram(id, 0, 2, util::Bytes{1})));
    // At most ten unfinished messages are held; the eleventh evicts ID 1, and buckets() lists the
    // oldest first.
    ASSERT_EQ(r.buckets().size(), 10u);
    EXPECT_EQ(r.buckets().front().messageID(), 2u);
    EXPECT_EQ(r.buckets().back().messageID(), 11u);
    // The evicted message starts over: its second chunk alone does not complete it.
    EXPECT_FALSE(r.ingest(chunkDatagram(1, 1, 2, util::Bytes{2})));
    EXPECT_EQ(r.buckets().back().messageID(), 1u);
    // Only the new index 1 is held, so the evicted bucket left nothing behind and its ID is not
    // treated as stale.
    EXPECT_EQ(r.buckets().back().receivedChunks(), 1u);
}

TEST(ChunkReassemblerTest, CompletionOrderDeliversNewerAndDiscardsOlder) {
    ChunkReassembler r;
    EXPECT_FALSE(r.ingest(chunkDatagram(5, 0, 2, util::Bytes{1})));
    EXPECT_FALSE(r.ingest(chunkDatagram(6, 0, 2, util::Bytes{3})));
    EXPECT_FALSE(r.ingest(chunkDatagram(9, 0, 2, util::Bytes{7})));
    // Delivering 6 discards every unfinished bucket with an older ID (5) and keeps newer ones (9).
    EXPECT_EQ(r.ingest(chunkDatagram(6, 1, 2, util::Bytes{4})), (util::Bytes{3, 4}));
    ASSERT_EQ(r.buckets().size(), 1u); // 5 was older and is gone; 9 is newer and stays
    EXPECT_EQ(r.buckets().front().messageID(), 9u);
    EXPECT_FALSE(r.ingest(chunkDatagram(5, 1, 2, util::Bytes{2}))); // stale now
    EXPECT_EQ(r.ingest(chunkDatagram(9, 1, 2, util::Bytes{8})), (util::Bytes{7, 8}));
}

TEST(ChunkReassemblerTest, SingleChunkMessageClearsBucketsAtOrBeforeIt) {
    ChunkReassembler r;
    EXPECT_FALSE(r.ingest(chunkDatagram(7, 0, 2, util::Bytes{1})));
    EXPECT_FALSE(r.ingest(chunkDatagram(9, 0, 2, util::Bytes{1})));
    // Count 1 makes the chunk a whole message at once; its delivery clears 7 like any other
    // delivery would and leaves 9.
    EXPECT_EQ(r.ingest(chunkDatagram(8, 0, 1, util::Bytes{5, 6})), (util::Bytes{5, 6}));
    ASSERT_EQ(r.buckets().size(), 1u);
    EXPECT_EQ(r.buckets().front().messageID(), 9u);
}

// A parity datagram that arrives first with another chunk count (a forgery, or a copy that lost
// its message) cannot keep the message's own chunks out; chunks already held can.
TEST(ChunkReassemblerTest, ChunksDisplaceAParityOnlyBucketOfAnotherCount) {
    ChunkReassembler r;
    EXPECT_FALSE(r.ingest(parityDatagram(60, 0, 2, 4, 1, util::Bytes{9})));
    // Count 2 differs from the parity's 4; because bucket 60 holds only parity, the chunk replaces
    // it rather than being dropped.
    EXPECT_FALSE(r.ingest(chunkDatagram(60, 0, 2, util::Bytes{1, 2})));
    EXPECT_EQ(r.ingest(chunkDatagram(60, 1, 2, util::Bytes{3})), (util::Bytes{1, 2, 3}));
    EXPECT_FALSE(r.ingest(chunkDatagram(61, 0, 2, util::Bytes{4})));
    EXPECT_FALSE(r.ingest(chunkDatagram(61, 1, 3, util::Bytes{5}))) << "a bucket holding chunks keeps its count";
    ASSERT_EQ(r.buckets().size(), 1u);
    EXPECT_EQ(r.buckets().front().chunkCount(), 2u);
}

struct DropCase {
    const char* name;
    util::Bytes datagram;
};

class MalformedDropTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(MalformedDropTest, DropsWithoutStateChange) {
    ChunkReassembler r;
    // The state every case must leave untouched; cases using IDs 51 and 52 also check that no
    // second bucket opens.
    ASSERT_FALSE(r.ingest(chunkDatagram(50, 0, 3, util::Bytes{1})));
    EXPECT_FALSE(r.ingest(GetParam().datagram));
    ASSERT_EQ(r.buckets().size(), 1u);
    EXPECT_EQ(r.buckets().front().chunkCount(), 3u);
    EXPECT_EQ(r.buckets().front().receivedChunks(), 1u);
    EXPECT_TRUE(r.buckets().front().parityBlocks().empty());
}

// Defined at namespace scope before the instantiation, so the parameter values built during static
// initialization below can copy it.
const util::Bytes one{1};
// Each case breaks one rule: a count differing from the bucket's, count 0 or above 4096, an index
// not below its count, parity for a one-chunk message or over one or nine chunks, a group running
// past the end (start 2 + 2 > 3), a payload above 1360 bytes, or a second copy of index 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedDropTest,
    ::testing::Values(DropCase{"CountMismatch", chunkDatagram(50, 1, 4, one)},
                      DropCase{"ParityCountMismatch", parityDatagram(50, 0, 2, 4, 1, one)},
                      DropCase{"CountZero", chunkDatagram(51, 0, 0, one)},
                      DropCase{"CountAbove4096", chunkDatagram(51, 0, 4097, one)},
                      DropCase{"IndexAtCount", chunkDatagram(50, 3, 3, one)},
                      DropCase{"ParityCountOne", parityDatagram(51, 0, 2, 1, 1, one)},
                      DropCase{"ParityGroupOfOne", parityDatagram(50, 0, 1, 3, 1, one)},
                      DropCase{"ParityGroupPastEnd", parityDatagram(50, 2, 2, 3, 1, one)},
                      DropCase{"ChunkPayloadAbove1360", chunkDatagram(50, 1, 3, util::Bytes(1361))},
                      DropCase{"ParityPayloadAbove1360", parityDatagram(50, 0, 2, 3, 1, util::Bytes(1361))},
                      DropCase{"ParityGroupOfNine", parityDatagram(52, 0, 9, 12, 1, one)},
                      DropCase{"DuplicateChunk", chunkDatagram(50, 0, 3, util::Bytes{7})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkReassemblerTest, HostileLengthsNeverReadPastParityOrChunks) {
    ChunkReassembler r;
    // Present chunk far longer than the parity payload; announced missing length larger than the parity.
    const util::Bytes big(1360, 0xAA);
    EXPECT_FALSE(r.ingest(chunkDatagram(1, 0, 2, big)));
    // The length field holds present XOR missing: 1360 ^ (1360 ^ 200) gives a missing length of
    // 200.
    EXPECT_FALSE(r.ingest(parityDatagram(1, 0, 2, 2, static_cast<std::uint16_t>(1360 ^ 200), util::Bytes(100, 0x0F))));
    EXPECT_EQ(r.buckets().front().receivedChunks(), 1u); // m = 200 > 100: not recoverable

    // A parity payload longer than any chunk payload rebuilds from its first m bytes only.
    EXPECT_FALSE(r.ingest(chunkDatagram(2, 0, 2, util::Bytes{0x01, 0x02})));
    const std::uint16_t presentLen = 2, missingLen = 3;
    // Missing length is 2 ^ (2 ^ 3) = 3. Only the first 3 parity bytes are used, XORed with the
    // present chunk padded with zeros: 0xFF^0x01 = 0xFE, 0xFF^0x02 = 0xFD, 0xFF^0x00 = 0xFF.
    const auto out = r.ingest(parityDatagram(2, 0, 2, 2, presentLen ^ missingLen, util::Bytes(1360, 0xFF)));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (util::Bytes{0x01, 0x02, 0xFE, 0xFD, 0xFF}));
}

TEST(ChunkReassemblerTest, ZeroLengthRecoveryIsRefused) {
    ChunkReassembler r;
    EXPECT_FALSE(r.ingest(chunkDatagram(3, 0, 2, util::Bytes{9, 9})));
    // 2 XOR a present length of 2 gives a missing length of 0, so no recovery happens and the
    // single chunk stays.
    EXPECT_FALSE(r.ingest(parityDatagram(3, 0, 2, 2, 2, util::Bytes{9, 9})));
    EXPECT_EQ(r.buckets().front().receivedChunks(), 1u);
}

TEST(ChunkReassemblerTest, ParityBlocksPerMessageAreBoundedAndFirstWins) {
    ChunkReassembler r;
    const std::uint16_t count = 4;
    // Every group of two or more chunks within count 4: start 0 with lengths 2, 3, 4, start 1 with
    // 2, 3, and start 2 with 2. Each payload byte is the group's length.
    for (std::uint16_t start = 0; start + 2 <= count; ++start) {
        for (std::uint16_t len = 2; start + len <= count; ++len) {
            EXPECT_FALSE(
                r.ingest(parityDatagram(4, start, len, count, 1, util::Bytes{static_cast<std::uint8_t>(len)})));
        }
    }
    // Six distinct groups fit in four chunks; only the first per group start is kept.
    ASSERT_EQ(r.buckets().front().parityBlocks().size(), 3u);
    // A second parity for start 0 is ignored: the kept block is still the length-2 one, with
    // payload {2}.
    EXPECT_FALSE(r.ingest(parityDatagram(4, 0, 2, count, 1, util::Bytes{0x77})));
    EXPECT_EQ(r.buckets().front().parityBlocks().front().parityPayload, (util::Bytes{2}));
}

// Unfinished messages hold at most 32 MiB together, whatever their senders announce; the oldest
// go first, and a message that then completes is still delivered.
TEST(ChunkReassemblerTest, WhatUnfinishedMessagesHoldIsCappedOldestFirst) {
    ChunkReassembler r;
    const util::Bytes payload(maxChunkPayload, 0x5A);
    // Full-size chunks under the largest accepted count, skipping index 0, so no message completes
    // while each ID collects 2,999 chunks.
    const std::uint16_t count = maxReceiveChunkCount;
    for (std::uint32_t id = 100; id < 110; ++id) {
        for (std::uint16_t index = 1; index < 3000; ++index)
            ASSERT_FALSE(r.ingest(chunkDatagram(id, index, count, payload)));
        std::size_t held = 0;
        for (const auto& bucket : r.buckets())
            held += bucket.heldBytes();
        EXPECT_LE(held, maxHeldBytes) << id;
    }
    ASSERT_FALSE(r.buckets().empty());
    EXPECT_GT(r.buckets().front().messageID(), 100u) << "the oldest message was kept";
    EXPECT_EQ(r.buckets().back().messageID(), 109u);
    // 109 was filled last and survived; the rest of its indices, then index 0, complete it under
    // the cap.
    for (std::uint16_t index = 3000; index < count; ++index)
        ASSERT_FALSE(r.ingest(chunkDatagram(109, index, count, payload)));
    const auto message = r.ingest(chunkDatagram(109, 0, count, payload));
    ASSERT_TRUE(message);
    // Every chunk carried maxChunkPayload bytes, so the message is count times that.
    EXPECT_EQ(message->size(), std::size_t{count} * maxChunkPayload);
}

} // namespace
} // namespace tevorin::multicast
