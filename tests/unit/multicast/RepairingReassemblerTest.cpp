#include "multicast/RepairingReassembler.hpp"

#include "MulticastTestSupport.hpp"

#include <gtest/gtest.h>

namespace tevorin::multicast {
namespace {

using test::frameMessage;
using test::videoMessage;
using namespace std::chrono_literals;
using Clock = RepairingReassembler::Clock;

constexpr std::uint32_t firstID = 500;

// Messages of three chunks, IDs from 500 on; a message "lacking" its first two chunks is beyond
// what its one XOR parity can rebuild, so only a repair brings it back.
class RepairingReassemblerTest : public testing::Test {
protected:
    RepairingReassemblerTest() { framer.restart(); }

    struct Sent {
        util::Bytes message;
        std::vector<util::Bytes> datagrams;
    };
    Sent next() {
        Sent sent{videoMessage(3000, static_cast<std::uint8_t>(sentCount++)), {}};
        sent.datagrams = frameMessage(framer, sent.message).datagrams;
        return sent;
    }
    std::vector<util::Bytes> feed(const std::vector<util::Bytes>& datagrams,
                                  std::initializer_list<std::size_t> skip = {}) {
        std::vector<util::Bytes> out;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
            for (auto& m : receiver.ingest(datagrams[i], now))
                out.push_back(std::move(m));
        }
        return out;
    }

    ChunkFramer framer{[] { return firstID; }};
    RepairingReassembler receiver{RepairingReassembler::Options{
        .holdFor = 40ms, .quietFor = 3ms, .retryAfter = 12ms, .maxRequests = 2, .maxGap = 32, .maxHeld = 16}};
    Clock::time_point now{};
    int sentCount = 0;
};

TEST_F(RepairingReassemblerTest, WithoutLossMessagesLeaveAtOnceAndNothingIsAsked) {
    for (int i = 0; i < 3; ++i) {
        const auto sent = next();
        EXPECT_EQ(feed(sent.datagrams), std::vector<util::Bytes>{sent.message});
    }
    EXPECT_TRUE(receiver.takeRepairRequests().empty());
    EXPECT_EQ(receiver.nextDeadline(), std::nullopt);
}

TEST_F(RepairingReassemblerTest, AMessageLackingChunksHoldsTheNextUntilItsRepairArrives) {
    const auto a = next();
    const auto b = next();
    EXPECT_TRUE(feed(a.datagrams, {0, 1}).empty());
    // The first datagram of the next message tells that the first lacks something.
    EXPECT_TRUE(feed({b.datagrams[0]}).empty());
    EXPECT_EQ(receiver.takeRepairRequests(), (std::vector<RepairRequest>{{firstID, {0, 1}}}));
    EXPECT_TRUE(feed(b.datagrams).empty()) << "the newer message waits behind the older one";

    now += 5ms;
    EXPECT_EQ(feed({a.datagrams[0], a.datagrams[1]}), (std::vector<util::Bytes>{a.message, b.message}));
    EXPECT_EQ(receiver.repairedMessages(), 1u);
    EXPECT_EQ(receiver.lostMessages(), 0u);
    // Late copies of either change nothing.
    EXPECT_TRUE(feed(a.datagrams).empty());
    EXPECT_TRUE(feed(b.datagrams).empty());
    EXPECT_EQ(receiver.nextDeadline(), std::nullopt);
}

// The next message may be a frame away: a message that has gone quiet unfinished is asked for
// after a few milliseconds without waiting for it.
TEST_F(RepairingReassemblerTest, AMessageThatWentQuietUnfinishedIsAskedForWithoutWaitingForTheNext) {
    const auto a = next();
    const auto b = next();
    EXPECT_EQ(feed(a.datagrams), std::vector<util::Bytes>{a.message});
    EXPECT_TRUE(feed(b.datagrams, {0, 1}).empty());
    EXPECT_TRUE(receiver.takeRepairRequests().empty());
    EXPECT_EQ(receiver.nextDeadline(), now + 3ms);
    now += 2ms;
    EXPECT_TRUE(receiver.poll(now).empty());
    EXPECT_TRUE(receiver.takeRepairRequests().empty()) << "still arriving, perhaps";
    now += 1ms;
    receiver.poll(now);
    EXPECT_EQ(receiver.takeRepairRequests(), (std::vector<RepairRequest>{{firstID + 1, {0, 1}}}));
    EXPECT_EQ(feed({b.datagrams[0], b.datagrams[1]}), std::vector<util::Bytes>{b.message});
    EXPECT_EQ(receiver.nextDeadline(), std::nullopt);
}

TEST_F(RepairingReassemblerTest, AWhollyLostMessageIsAskedForWholeAskedOnceMoreThenGivenUp) {
    const auto a = next();
    const auto b = next();
    const auto c = next();
    EXPECT_EQ(feed(a.datagrams), std::vector<util::Bytes>{a.message});
    EXPECT_TRUE(feed(c.datagrams).empty());
    EXPECT_EQ(receiver.takeRepairRequests(), (std::vector<RepairRequest>{{firstID + 1, {}}}));
    EXPECT_EQ(receiver.nextDeadline(), now + 12ms);

    now += 12ms;
    EXPECT_TRUE(receiver.poll(now).empty());
    EXPECT_EQ(receiver.takeRepairRequests(), (std::vector<RepairRequest>{{firstID + 1, {}}}));
    EXPECT_EQ(receiver.nextDeadline(), Clock::time_point{} + 40ms) << "two requests at most, then only the limit";
    now += 27ms;
    EXPECT_TRUE(receiver.poll(now).empty());
    EXPECT_TRUE(receiver.takeRepairRequests().empty());

    now += 1ms;
    EXPECT_EQ(receiver.poll(now), std::vector<util::Bytes>{c.message});
    EXPECT_EQ(receiver.takeLostMessages(), std::vector<std::uint32_t>{firstID + 1});
    // What the sender repairs too late is not handed out behind its successor.
    EXPECT_TRUE(feed(b.datagrams).empty());
    EXPECT_EQ(receiver.nextDeadline(), std::nullopt);
}

TEST_F(RepairingReassemblerTest, WaitingIsBoundedByHowManyMessagesAreHeld) {
    const auto a = next();
    feed(a.datagrams, {0, 1});
    std::vector<util::Bytes> out;
    std::vector<util::Bytes> expected;
    for (int i = 0; i < 16; ++i) {
        const auto s = next();
        expected.push_back(s.message);
        for (auto& m : feed(s.datagrams))
            out.push_back(std::move(m));
    }
    EXPECT_TRUE(out.empty());
    // The seventeenth held message gives the gap up rather than holding more.
    const auto last = next();
    expected.push_back(last.message);
    EXPECT_EQ(feed(last.datagrams), expected);
    EXPECT_EQ(receiver.takeLostMessages(), std::vector<std::uint32_t>{firstID});
}

TEST_F(RepairingReassemblerTest, ASenderRestartFarAheadLetsEverythingGoInOrder) {
    const auto a = next();
    const auto b = next();
    feed(a.datagrams, {0, 1});
    feed(b.datagrams);
    ChunkFramer restarted([] { return firstID + 100000; });
    restarted.restart();
    const auto message = videoMessage(2000, 9);
    EXPECT_EQ(feed(frameMessage(restarted, message).datagrams), (std::vector<util::Bytes>{b.message, message}));
    EXPECT_EQ(receiver.takeLostMessages(), std::vector<std::uint32_t>{firstID});
    EXPECT_EQ(receiver.nextDeadline(), std::nullopt);
}

// A whole message that does not prove itself (a forgery under the sender's next ID) is a loss to
// repair, not a message: the order does not start with it, and the sender's own copy gets through.
TEST_F(RepairingReassemblerTest, ARefusedMessageIsAskedForAgainAndTheSendersOwnCopyFollows) {
    const auto a = next();
    const auto b = next();
    ChunkFramer forger([] { return firstID + 1; });
    const auto forged = videoMessage(2000, 77);
    receiver.setAcceptance(
        [&](std::uint32_t, util::ByteView message) { return util::Bytes(message.begin(), message.end()) != forged; });
    // Its parity comes after it and would hold the ID with the forgery's chunk count: the sender's
    // chunks displace it.
    const auto forgedChunks = [&] {
        forger.restart();
        return frameMessage(forger, forged).datagrams;
    };
    EXPECT_TRUE(feed(forgedChunks()).empty()) << "a refusal starts no order";
    EXPECT_EQ(feed(a.datagrams), std::vector<util::Bytes>{a.message});
    EXPECT_TRUE(feed(forgedChunks()).empty());
    // (Its parity rebuilds it once more from the chunks that follow: refused again, asked again.)
    const auto asked = receiver.takeRepairRequests();
    ASSERT_FALSE(asked.empty());
    for (const auto& request : asked)
        EXPECT_EQ(request, (RepairRequest{firstID + 1, {}}));
    EXPECT_EQ(feed(b.datagrams), std::vector<util::Bytes>{b.message});
    EXPECT_GE(receiver.refusedMessages(), 2u);
    EXPECT_EQ(receiver.repairedMessages(), 1u);
}

TEST_F(RepairingReassemblerTest, RawDatagramsAndOneChunkMessagesNeedNoWaiting) {
    const util::Bytes raw{'F', 'Z', 'A', 'U', 1, 2, 3};
    EXPECT_EQ(feed({raw}), std::vector<util::Bytes>{raw});
    const auto small = videoMessage(100, 3);
    EXPECT_EQ(feed(frameMessage(framer, small).datagrams), std::vector<util::Bytes>{small});
}

} // namespace
} // namespace tevorin::multicast
