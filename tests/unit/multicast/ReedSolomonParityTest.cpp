/*
 * Tests Reed-Solomon parity from both ends: a ChunkFramer cuts a message into chunks and sends
 * parity shards after each block, and a ChunkReassembler ingests datagrams in any order and
 * rebuilds lost chunks from them. The helpers frame a message, label each datagram, drop chosen
 * labels and feed the rest to a fresh reassembler. The tests cover loss patterns up to and past
 * the shard count, block plans and shard headers, and clamping of the share. They also cover XOR
 * and Reed-Solomon repairing together, repeated or useless shards, hostile headers that must leave
 * state unchanged, and the held-bytes cap.
 */
#include "MulticastTestSupport.hpp"
#include "multicast/ChunkConstants.hpp"
#include "multicast/ChunkReassembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>

namespace tevorin::multicast {
namespace {

using test::frameMessage;
using test::rsDatagram;
using test::RsFields;
using test::videoMessage;
using Scheme = ChunkFramer::ParityScheme;

// The constructor gets a callable that always returns 1, and the scheme defaults to Reed-Solomon.
// Two framers built here are therefore treated as framing the same message in the
// XOR-and-Reed-Solomon test.
std::unique_ptr<ChunkFramer> rsFramer(double share, Scheme scheme = Scheme::reedSolomon) {
    auto framer = std::make_unique<ChunkFramer>([] { return 1u; });
    framer->setParityScheme(scheme);
    framer->setParityShare(share);
    return framer;
}

// Ingests in the given order and keeps each message that ingest returns; most datagrams complete
// nothing, so an empty result means no message was finished.
std::vector<util::Bytes> deliver(ChunkReassembler& r, const std::vector<util::Bytes>& datagrams) {
    std::vector<util::Bytes> out;
    for (const auto& d : datagrams) {
        if (auto m = r.ingest(d)) out.push_back(std::move(*m));
    }
    return out;
}

// One label per datagram ("C3", "P0", "R0/2"): the events without the pauses.
std::vector<std::string> labels(const test::Framed& framed) {
    std::vector<std::string> out;
    // Indexing these labels by datagram position only works because "pace" is the only event
    // without a datagram.
    std::copy_if(framed.events.begin(), framed.events.end(), std::back_inserter(out),
                 [](const auto& e) { return e != "pace"; });
    return out;
}

// The datagrams whose label is not in `lost`, optionally with every parity shard first.
std::vector<util::Bytes> survivors(const test::Framed& framed, const std::set<std::string>& lost, bool parityFirst) {
    const auto names = labels(framed);
    std::vector<util::Bytes> parity, chunks;
    for (std::size_t i = 0; i < framed.datagrams.size(); ++i) {
        // Dropping by label means a lost shard such as "R0/1" or a lost chunk such as "C3" is
        // removed wherever it sits in the stream.
        if (lost.count(names[i]) != 0) continue;
        (names[i][0] == 'R' ? parity : chunks).push_back(framed.datagrams[i]);
    }
    // With parityFirst false the shards follow the chunks as sent; with it true every shard
    // arrives before any data it protects.
    if (!parityFirst) {
        chunks.insert(chunks.end(), parity.begin(), parity.end());
        return chunks;
    }
    parity.insert(parity.end(), chunks.begin(), chunks.end());
    return parity;
}

// 16 chunks, the last 100 bytes long; a share of 0.25 gives one block with four shards: C0..C15 R0/0..R0/3.
constexpr std::size_t sixteenChunks = 15 * maxChunkPayload + 100;

// One loss pattern: the labels to drop, and whether the message must still come out whole.
struct LossCase {
    const char* name;
    std::set<std::string> lost;
    bool delivered;
};

class ReedSolomonLossTest : public ::testing::TestWithParam<std::tuple<LossCase, bool>> {};

TEST_P(ReedSolomonLossTest, RepairsUpToShardCountLosses) {
    // Each loss pattern runs with shards both after and before the chunks.
    const auto& [c, parityFirst] = GetParam();
    auto framer = rsFramer(0.25);
    const auto message = videoMessage(sixteenChunks);
    const auto framed = frameMessage(*framer, message);
    // Guards the layout the cases assume: 16 chunks, then exactly four shards ending with R0/3.
    ASSERT_EQ(framed.events.back(), "R0/3");
    ChunkReassembler r;
    const auto out = deliver(r, survivors(framed, c.lost, parityFirst));
    if (c.delivered) {
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], message);
        EXPECT_TRUE(r.buckets().empty());
    } else {
        EXPECT_TRUE(out.empty());
        // Failure must not discard the partial message: the bucket stays, holding what arrived.
        ASSERT_EQ(r.buckets().size(), 1u);
        // One shard short: nothing was decoded and the shards are still held.
        const ReedSolomonParity& block = r.buckets().front().reedSolomonBlocks().at(0);
        EXPECT_TRUE(block.open);
        // 16 chunks and 4 shards make 20 pieces, and both fatal cases lose five, leaving 15: one
        // fewer than the 16 needed to decode.
        EXPECT_EQ(block.dataPresent + block.shardsPresent, 15u);
    }
}

// Every LossCase is combined with both parity orders, and the generated names join them, e.g.
// "TwoBurstParityFirst".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReedSolomonLossTest,
    ::testing::Combine(
        ::testing::Values(LossCase{"None", {}, true}, LossCase{"OneData", {"C3"}, true},
                          LossCase{"ShortTailOnly", {"C15"}, true}, LossCase{"TwoBurst", {"C5", "C6"}, true},
                          LossCase{"ThreeSpreadWithTail", {"C0", "C7", "C15"}, true},
                          LossCase{"FourBurstWithTail", {"C12", "C13", "C14", "C15"}, true},
                          LossCase{"TwoDataTwoShards", {"C1", "C2", "R0/1", "R0/3"}, true},
                          LossCase{"AllShardsNoData", {"R0/0", "R0/1", "R0/2", "R0/3"}, true},
                          LossCase{"FiveDataFatal", {"C0", "C1", "C2", "C3", "C4"}, false},
                          LossCase{"ThreeDataTwoShardsFatal", {"C1", "C2", "C15", "R0/0", "R0/1"}, false}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "ParityFirst" : "ParityLast");
    });

// Every loss count from 1 to m + 1, as a burst at three places: up to m repaired, m + 1 never.
class ReedSolomonLossCountTest : public ::testing::TestWithParam<double> {};

TEST_P(ReedSolomonLossCountTest, RepairsExactlyUpToParityCount) {
    auto framer = rsFramer(GetParam());
    const auto message = videoMessage(sixteenChunks, 3);
    const auto framed = frameMessage(*framer, message);
    // m is read from the planner rather than computed, so the test follows whatever shard count
    // the plan gives 16 chunks at this share.
    const std::size_t m = ChunkFramer::planReedSolomon(16, GetParam()).front().parity;
    ASSERT_EQ(std::count_if(framed.events.begin(), framed.events.end(), [](const auto& e) { return e[0] == 'R'; }),
              static_cast<std::ptrdiff_t>(m));
    for (std::size_t lost = 1; lost <= m + 1; ++lost) {
        // Bursts at the start, middle and end; for 3 losses the starts are 0, (16 - 3) / 2 = 6 and
        // 13, dropping C0..C2, C6..C8 and C13..C15.
        for (const std::size_t first : {std::size_t{0}, (16 - lost) / 2, 16 - lost}) {
            std::set<std::string> labels;
            for (std::size_t i = first; i < first + lost; ++i)
                labels.insert("C" + std::to_string(i));
            ChunkReassembler r;
            const auto out = deliver(r, survivors(framed, labels, false));
            // Exactly m losses must decode and m + 1 must not, at every burst position.
            EXPECT_EQ(out.size(), lost <= m ? 1u : 0u) << "lost " << lost << " from " << first;
            if (!out.empty()) EXPECT_EQ(out[0], message);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, ReedSolomonLossCountTest, ::testing::Values(0.01, 0.125, 0.25, 0.5));

// One plan expectation: chunk count, share, and the block lengths and per-block shard counts
// expected in order.
struct PlanCase {
    std::size_t chunks;
    double share;
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> parity;
};

class ReedSolomonPlanTest : public ::testing::TestWithParam<PlanCase> {};

// The plan, and what actually goes on the wire: each block's shards right after its last chunk,
// headers that say so, and parity bytes within the share plus one shard of rounding per block.
TEST_P(ReedSolomonPlanTest, SplitsEvenlyAndSendsShardsAfterEachBlock) {
    const auto& c = GetParam();
    const auto plan = ChunkFramer::planReedSolomon(c.chunks, c.share);
    std::vector<std::size_t> lengths, parity;
    for (const auto& block : plan) {
        lengths.push_back(block.length);
        parity.push_back(block.parity);
    }
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(parity, c.parity);

    auto framer = rsFramer(c.share);
    // (chunks - 1) full payloads plus 7 bytes gives exactly c.chunks chunks, the last one 7 bytes
    // long.
    const auto message = videoMessage((c.chunks - 1) * maxChunkPayload + 7);
    const auto framed = frameMessage(*framer, message);
    std::size_t chunkBytes = 0, parityBytes = 0, chunksSeen = 0, block = 0, shard = 0;
    for (const auto& d : framed.datagrams) {
        ASSERT_LE(d.size(), maxRsDatagram);
        if (util::hasMagic(d, chunkMagic)) {
            // A nonzero shard counter means the current block's shards are not all sent yet, so a
            // chunk here would be interleaved with them.
            ASSERT_EQ(shard, 0u) << "chunk inside block " << block << "'s shards";
            chunkBytes += d.size() - chunkHeaderSize;
            ++chunksSeen;
            continue;
        }
        ASSERT_TRUE(util::hasMagic(d, rsMagic));
        ASSERT_LT(block, plan.size());
        // A block's shards must come right after its last chunk, i.e. once start + length chunks
        // have been seen.
        EXPECT_EQ(chunksSeen, plan[block].start + plan[block].length);
        // Shard header fields: total chunks at 8 and block start at 10 (16-bit big-endian), block
        // length at 12, shard count at 13, shard index at 14, a zero byte at 15, message length at
        // 16 (32-bit big-endian).
        EXPECT_EQ(util::readBe16(d, 8), c.chunks);
        EXPECT_EQ(util::readBe16(d, 10), plan[block].start);
        EXPECT_EQ(d[12], plan[block].length);
        EXPECT_EQ(d[13], plan[block].parity);
        EXPECT_EQ(d[14], shard);
        EXPECT_EQ(d[15], 0);
        EXPECT_EQ(util::readBe32(d, 16), message.size());
        // Each shard carries a full payload even when the block's last chunk is short, e.g. 7
        // bytes.
        EXPECT_EQ(d.size() - rsHeaderSize, maxChunkPayload);
        parityBytes += d.size() - rsHeaderSize;
        if (++shard == plan[block].parity) {
            ++block;
            shard = 0;
        }
    }
    EXPECT_EQ(block, plan.size());
    // For 300 chunks at 0.125: 36 shards are 48,960 bytes, under 0.125 × 406,647 chunk bytes + 3 ×
    // 1,360 = 54,910.875.
    EXPECT_LE(static_cast<double>(parityBytes),
              c.share * static_cast<double>(chunkBytes) + static_cast<double>(plan.size() * maxChunkPayload));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReedSolomonPlanTest,
    ::testing::Values(PlanCase{2, 0.125, {2}, {1}}, PlanCase{8, 0.0, {8}, {1}}, PlanCase{10, 0.3, {10}, {3}},
                      PlanCase{128, 1.0, {128}, {32}}, PlanCase{129, 0.125, {65, 64}, {8, 8}},
                      PlanCase{300, 0.125, {100, 100, 100}, {12, 12, 12}},
                      PlanCase{4096, 0.125, std::vector<std::size_t>(32, 128), std::vector<std::size_t>(32, 16)}));

TEST(ReedSolomonFramingTest, TwoChunkHeaderAndSchemes) {
    // 1361 bytes is one full chunk plus a 1-byte chunk.
    const auto message = videoMessage(1361);
    auto rs = rsFramer(defaultParityShare);
    const auto framed = frameMessage(*rs, message);
    ASSERT_EQ(framed.events, (std::vector<std::string>{"C0", "C1", "R0/0"}));
    const auto& p = framed.datagrams[2];
    ASSERT_EQ(p.size(), rsHeaderSize + maxChunkPayload);
    // The shard header for this message: the magic, bytes 4..7 as the test fixes them, two chunks,
    // block start 0, block length 2, one shard, index 0, a zero byte, and the length 1361 in four
    // big-endian bytes.
    EXPECT_EQ(util::Bytes(p.begin(), p.begin() + 20),
              (util::Bytes{'F', 'Z', 'R', 'S', 0, 0, 0, 1, 0, 2, 0, 0, 2, 1, 0, 0, 0, 0, 0x05, 0x51}));
    // The second chunk and the shard rebuild the first.
    ChunkReassembler r;
    // C0 is never delivered; one shard covers one loss, so C1 plus the shard yields the message.
    EXPECT_EQ(deliver(r, {framed.datagrams[1], p}), (std::vector<util::Bytes>{message}));

    auto none = rsFramer(defaultParityShare, Scheme::none);
    EXPECT_EQ(frameMessage(*none, message).events, (std::vector<std::string>{"C0", "C1"}));
    auto xorFramer = rsFramer(defaultParityShare, Scheme::xorGroups);
    EXPECT_EQ(frameMessage(*xorFramer, message).events, (std::vector<std::string>{"C0", "C1", "P0"}));
    // A single chunk gets no parity in any scheme, and a framed "FZRS" datagram passes unchanged.
    EXPECT_EQ(frameMessage(*rs, videoMessage(maxChunkPayload)).events, (std::vector<std::string>{"C0"}));
    // A datagram already carrying Reed-Solomon framing is reported as alreadyFramed rather than
    // chunked again.
    EXPECT_EQ(frameMessage(*rs, rsDatagram({}, util::Bytes(5))).framing, ChunkFramer::Framing::alreadyFramed);
}

TEST(ReedSolomonFramingTest, ShareIsClampedAndNotANumberIgnored) {
    // Shares above 1 clamp to 1 and negatives to 0; NaN must leave the previous value, here the 0
    // from the negative set.
    auto framer = rsFramer(2.0);
    EXPECT_EQ(framer->parityShare(), 1.0);
    framer->setParityShare(-1);
    EXPECT_EQ(framer->parityShare(), 0.0);
    framer->setParityShare(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(framer->parityShare(), 0.0);
}

// XOR and Reed-Solomon parity of one message repair together what neither could alone:
// 130 chunks are blocks 0..64 and 65..129 with one shard each; chunks 60, 64 and 65 and the second
// block's shard are lost. XOR rebuilds 60 (group 56..63), the first block then rebuilds 64, and XOR
// then 65 (group 64..71).
TEST(ReedSolomonRepairTest, XorAndReedSolomonRepairEachOther) {
    // 130 full chunks; share 0 still yields one shard per block, per the plan expectations above.
    const auto message = videoMessage(130 * maxChunkPayload, 5);
    auto xorFramer = rsFramer(0, Scheme::xorGroups);
    auto rs = rsFramer(0);
    const auto withXor = frameMessage(*xorFramer, message);
    const auto withRs = frameMessage(*rs, message);
    const std::set<std::string> lost{"C60", "C64", "C65", "R65/0"};
    const auto rsNames = labels(withRs);
    // Confirms the second block starts at chunk 65, which the repair chain in the comment above
    // depends on.
    ASSERT_EQ(std::count(rsNames.begin(), rsNames.end(), "R65/0"), 1);
    // Chunks and XOR parity come from the XOR framing; only Reed-Solomon shards are taken from the
    // other framing.
    std::vector<util::Bytes> datagrams = survivors(withXor, lost, false);
    for (std::size_t i = 0; i < withRs.datagrams.size(); ++i)
        if (rsNames[i][0] == 'R' && lost.count(rsNames[i]) == 0) datagrams.push_back(withRs.datagrams[i]);

    // All four mixes of parity kinds are tried; only with both kinds does the chain of repairs
    // finish.
    for (const bool useXor : {false, true}) {
        for (const bool useRs : {false, true}) {
            std::vector<util::Bytes> kept;
            std::copy_if(datagrams.begin(), datagrams.end(), std::back_inserter(kept), [&](const auto& d) {
                return util::hasMagic(d, chunkMagic) || (useXor && util::hasMagic(d, fecMagic)) ||
                       (useRs && util::hasMagic(d, rsMagic));
            });
            ChunkReassembler r;
            const auto out = deliver(r, kept);
            EXPECT_EQ(out.size(), useXor && useRs ? 1u : 0u) << useXor << useRs;
            if (!out.empty()) EXPECT_EQ(out[0], message);
        }
    }
}

// Repeats cost nothing: a second copy of a shard, shards for a block whose data is whole, and the
// whole message again after delivery.
TEST(ReedSolomonRepairTest, DuplicatesAndUselessShardsHoldNothing) {
    auto framer = rsFramer(0.25);
    const auto message = videoMessage(sixteenChunks, 9);
    const auto framed = frameMessage(*framer, message);
    // Two chunks and all four shards are held back, so at first nothing can decode.
    auto kept = survivors(framed, {"C2", "C9", "R0/0", "R0/1", "R0/2", "R0/3"}, false);
    // With 16 chunks sent first, datagrams 16 and 17 are R0/0 and R0/1.
    const util::Bytes& shard0 = framed.datagrams[16];
    const util::Bytes& shard1 = framed.datagrams[17];

    ChunkReassembler r;
    EXPECT_TRUE(deliver(r, kept).empty());
    const std::size_t chunksOnly = r.heldBytes();
    EXPECT_FALSE(r.ingest(shard0));
    // A kept shard counts its full payload size toward held bytes.
    EXPECT_EQ(r.heldBytes(), chunksOnly + maxChunkPayload);
    // The repeat is ignored: held bytes and shardsPresent stay as after the first copy.
    EXPECT_FALSE(r.ingest(shard0)); // the same shard again
    EXPECT_EQ(r.heldBytes(), chunksOnly + maxChunkPayload);
    ASSERT_EQ(r.buckets().front().reedSolomonBlocks().size(), 1u);
    EXPECT_EQ(r.buckets().front().reedSolomonBlocks().front().shardsPresent, 1u);
    EXPECT_EQ(r.ingest(shard1), message); // two losses, two shards: decoded and delivered
    // Replaying every datagram after delivery produces nothing and opens no new bucket.
    EXPECT_TRUE(deliver(r, framed.datagrams).empty());
    EXPECT_TRUE(r.buckets().empty());

    // 200 chunks are blocks 0..99 and 100..199 (25 shards each). The first block is whole: its
    // shards are not kept. The second lacks one chunk: its first shard completes the message.
    const auto big = videoMessage(200 * maxChunkPayload, 4);
    const auto twoBlocks = frameMessage(*framer, big);
    const auto names = labels(twoBlocks);
    std::vector<util::Bytes> firstShards, secondShards, chunks;
    for (std::size_t i = 0; i < twoBlocks.datagrams.size(); ++i) {
        const auto& e = names[i];
        // C150 lies in the second block (100..199), so only that block lacks data.
        if (e == "C150") continue;
        (e.rfind("R0/", 0) == 0     ? firstShards
         : e.rfind("R100/", 0) == 0 ? secondShards
                                    : chunks)
            .push_back(twoBlocks.datagrams[i]);
    }
    ASSERT_EQ(firstShards.size(), 25u);
    ChunkReassembler whole;
    EXPECT_TRUE(deliver(whole, chunks).empty());
    const std::size_t before = whole.heldBytes();
    EXPECT_TRUE(deliver(whole, firstShards).empty());
    // Shards for a block whose chunks are all present are dropped, so held bytes do not change.
    EXPECT_EQ(whole.heldBytes(), before);
    // One missing chunk and one shard: the first shard decodes the block and completes the
    // message.
    EXPECT_EQ(whole.ingest(secondShards.front()), big);
}

// The receiver's state before each hostile datagram: message 50 of 4 chunks (5,000 bytes, chunk 0
// present) with one shard of its block 1..2 (two shards), and message 40 delivered.
class ReedSolomonDropTest : public ::testing::TestWithParam<std::pair<const char*, util::Bytes>> {};

const util::Bytes fullShard(maxChunkPayload, 0x3C);
// Unset fields keep RsFields defaults; the drop test expects them to describe a two-chunk block
// with two shards, index 0.
RsFields baseShard() {
    RsFields f;
    f.id = 50;
    f.count = 4;
    f.start = 1;
    f.messageLength = 5000;
    return f;
}
// Starts from the base shard, applies one change, and uses a payload of shardSize bytes of 0x77.
util::Bytes hostile(void (*change)(RsFields&), std::size_t shardSize = maxChunkPayload) {
    RsFields f = baseShard();
    change(f);
    return rsDatagram(f, util::Bytes(shardSize, 0x77));
}

TEST_P(ReedSolomonDropTest, DropsWithoutStateChange) {
    ChunkReassembler r;
    // A one-chunk message 40 completes at once and becomes the last delivered ID.
    ASSERT_TRUE(r.ingest(test::chunkDatagram(40, 0, 1, util::Bytes{1})));
    ASSERT_FALSE(r.ingest(test::chunkDatagram(50, 0, 4, fullShard)));
    ASSERT_FALSE(r.ingest(rsDatagram(baseShard(), fullShard)));
    const std::size_t held = r.heldBytes();
    // Two full payloads are held: chunk 0 of message 50 and its first shard.
    ASSERT_EQ(held, 2 * maxChunkPayload);

    // Every hostile datagram must be dropped with the bucket, block, held bytes and last delivered
    // ID all unchanged.
    EXPECT_FALSE(r.ingest(GetParam().second));
    EXPECT_EQ(r.heldBytes(), held);
    EXPECT_EQ(r.lastDeliveredMessageID(), 40u);
    ASSERT_EQ(r.buckets().size(), 1u);
    const AssemblyBucket& bucket = r.buckets().front();
    EXPECT_EQ(bucket.receivedChunks(), 1u);
    ASSERT_EQ(bucket.reedSolomonBlocks().size(), 1u);
    const ReedSolomonParity& block = bucket.reedSolomonBlocks().front();
    EXPECT_EQ(block.length, 2u);
    EXPECT_EQ(block.parityCount, 2u);
    EXPECT_EQ(block.shardsPresent, 1u);
    EXPECT_EQ(block.shards[0], fullShard);
    EXPECT_EQ(bucket.messageLength(), 5000u);
}

// Cases moved to ID 51 must be rejected before a new bucket is opened; cases kept on ID 50 must
// clash with the existing bucket or block. For example, 3 × 1360 bytes fit in 3 chunks, not 4;
// start 3 with a two-chunk block runs past chunk 3; index 2 is out of range for two shards.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReedSolomonDropTest,
    ::testing::Values(
        std::pair{"CountZero", hostile([](RsFields& f) { f.id = 51, f.count = 0; })},
        std::pair{"CountAbove4096",
                  hostile([](RsFields& f) { f.id = 51, f.count = 4097, f.messageLength = 4097 * 1360; })},
        std::pair{"BlockOfOne", hostile([](RsFields& f) { f.id = 51, f.length = 1; })},
        std::pair{"BlockAbove128",
                  hostile([](RsFields& f) { f.id = 51, f.count = 200, f.length = 129, f.messageLength = 200 * 1360; })},
        std::pair{"NoShards", hostile([](RsFields& f) { f.id = 51, f.parity = 0; })},
        std::pair{"ShardsAbove32", hostile([](RsFields& f) { f.id = 51, f.parity = 33; })},
        std::pair{"ShardIndexAtCount", hostile([](RsFields& f) { f.index = 2; })},
        std::pair{"BlockPastEnd", hostile([](RsFields& f) { f.id = 51, f.start = 3; })},
        std::pair{"ShardAbove1360", hostile([](RsFields& f) { f.id = 51; }, maxChunkPayload + 1)},
        std::pair{"ShardNotBlockLongest", hostile([](RsFields& f) { f.id = 51; }, 1000)},
        std::pair{"LengthNeedsFewerChunks", hostile([](RsFields& f) { f.id = 51, f.messageLength = 3 * 1360; })},
        std::pair{"LengthNeedsMoreChunks", hostile([](RsFields& f) { f.id = 51, f.messageLength = 4 * 1360 + 1; })},
        std::pair{"LengthZero", hostile([](RsFields& f) { f.id = 51, f.count = 2, f.messageLength = 0; })},
        std::pair{"Stale", hostile([](RsFields& f) { f.id = 40; })},
        std::pair{"BucketCountDiffers", hostile([](RsFields& f) { f.count = 5, f.messageLength = 5 * 1360; })},
        std::pair{"OtherBlockLength", hostile([](RsFields& f) { f.length = 3, f.index = 1; })},
        std::pair{"OtherShardCount", hostile([](RsFields& f) { f.parity = 3, f.index = 1; })},
        std::pair{"OtherMessageLength", hostile([](RsFields& f) { f.messageLength = 4900, f.index = 1; })},
        std::pair{"OverlapsBlock", hostile([](RsFields& f) { f.start = 0; })},
        std::pair{"DuplicateShardIndex", hostile([](RsFields& f) { f.index = 0; })}),
    [](const auto& info) { return std::string(info.param.first); });

TEST(ReedSolomonRepairTest, ShortHeaderIsDeliveredRaw) {
    ChunkReassembler r;
    // With no payload after the 20-byte header the datagram is not treated as parity, is returned
    // as is, and opens no bucket.
    const auto shortShard = rsDatagram(baseShard(), {}); // 20 bytes: not parity
    EXPECT_EQ(r.ingest(shortShard), shortShard);
    EXPECT_TRUE(r.buckets().empty());
}

// Shards count toward the 32 MiB that unfinished messages may hold: ten messages of 124 blocks of
// 33 chunks, each block one shard short of decoding, would hold 54 MB of shards and no data.
TEST(ReedSolomonRepairTest, ShardsCountTowardTheHeldBytesCap) {
    ChunkReassembler r;
    const util::Bytes shard(maxChunkPayload, 0x11);
    for (std::uint32_t id = 100; id < 110; ++id) {
        // Each message claims 4096 chunks and sends, per 33-chunk block, 32 shards: one short of
        // decoding, so nothing ever completes.
        RsFields f{id, 4096, 0, 33, 32, 0, static_cast<std::uint32_t>(4096 * maxChunkPayload)};
        // 124 blocks fit (124 × 33 = 4092), so one message sends 124 × 32 × 1360 = 5,396,480 shard
        // bytes, and ten send about 54 MB.
        for (std::uint16_t start = 0; start + 33 <= 4096; start += 33) {
            f.start = start;
            for (std::uint8_t j = 0; j < 32; ++j) {
                f.index = j;
                ASSERT_FALSE(r.ingest(rsDatagram(f, shard)));
            }
        }
        // The cap must hold after each message, not just at the end.
        EXPECT_LE(r.heldBytes(), maxHeldBytes) << id;
    }
    ASSERT_FALSE(r.buckets().empty());
    // A front bucket newer than 100 shows the oldest message was evicted to stay under the cap.
    EXPECT_GT(r.buckets().front().messageID(), 100u) << "the oldest message was kept";
}

} // namespace
} // namespace tevorin::multicast
