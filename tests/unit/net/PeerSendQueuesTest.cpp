#include "net/PeerSendQueues.hpp"

#include "fakes/ManualClock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tevorin::net {
namespace {

using Kind = PeerSendQueues::Kind;

// Drives PeerSendQueues as the connection would: a ready flag, a transport that records what it
// was handed (and completes only when the test says so), and a keyframe listener.
struct QueuesHarness {
    struct Sent {
        Kind kind;
        PeerSendQueues::Message message;
    };

    QueuesHarness()
        : queues(clock, PeerSendQueues::Hooks{[this] { return ready; },
                                              [this](Kind kind, PeerSendQueues::Message m) {
                                                  sent.push_back({kind, std::move(m)});
                                              },
                                              [this] {
                                                  if (!hasKeyframeListener) return false;
                                                  ++keyframeRequests;
                                                  return true;
                                              }}) {}

    static PeerSendQueues::Message bytes(std::size_t size, std::uint8_t tag) {
        return std::make_shared<const util::Bytes>(size, tag);
    }
    void inter(std::size_t size = 100, std::uint8_t tag = 0) { queues.admitFrame(bytes(size, tag), false, true); }
    void key(std::size_t size = 100, std::uint8_t tag = 0xEE) { queues.admitFrame(bytes(size, tag), true, true); }
    void completeVideo(std::size_t index, bool ok = true) { queues.videoCompleted(sent.at(index).message->size(), ok); }
    std::size_t sentCount(Kind kind) const {
        std::size_t n = 0;
        for (auto& s : sent)
            n += s.kind == kind;
        return n;
    }

    platform::fake::ManualClock clock;
    bool ready = true;
    bool hasKeyframeListener = true;
    int keyframeRequests = 0;
    std::vector<Sent> sent;
    PeerSendQueues queues;
};

TEST(PeerSendQueuesTest, InterFramesOverflowClosesTheGateAndAsksOnce) {
    QueuesHarness h;
    for (std::uint8_t i = 0; i < 5; ++i)
        h.inter(100, i);
    EXPECT_EQ(h.queues.inFlightFrames(), 2u);
    EXPECT_EQ(h.queues.pendingVideoCount(), 2u);
    EXPECT_EQ(h.queues.pendingVideoBytes(), 200u);
    EXPECT_TRUE(h.queues.isAwaitingKeyframe());
    EXPECT_EQ(h.keyframeRequests, 1);
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ((*h.sent[0].message)[0], 0);
    EXPECT_EQ((*h.sent[1].message)[0], 1);

    // While the gate is closed every inter frame is dropped without a new request, even with room.
    h.clock.advance(5);
    h.completeVideo(0);
    h.completeVideo(1);
    EXPECT_EQ(h.sent.size(), 4u); // the two waiting frames went out
    for (int i = 0; i < 3; ++i)
        h.inter();
    EXPECT_EQ(h.sent.size(), 4u);
    EXPECT_EQ(h.queues.pendingVideoCount(), 0u);
    EXPECT_EQ(h.keyframeRequests, 1);

    h.key();
    EXPECT_FALSE(h.queues.isAwaitingKeyframe());
}

struct ThrottleCase {
    double secondsAfterFirstRequest;
    int expectedRequests;
};

class PeerSendQueuesThrottleTest : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(PeerSendQueuesThrottleTest, AsksAgainOnlyTwoSecondsAfterTheLastRequest) {
    QueuesHarness h;
    for (int i = 0; i < 5; ++i)
        h.inter(); // overflow #1: request at t0
    ASSERT_EQ(h.keyframeRequests, 1);
    h.clock.advance(GetParam().secondsAfterFirstRequest);
    h.key();   // reopens the gate; waits behind the two frames in flight
    h.inter(); // waits
    h.inter(); // waits
    h.inter(); // overflow #2
    EXPECT_TRUE(h.queues.isAwaitingKeyframe());
    EXPECT_EQ(h.keyframeRequests, GetParam().expectedRequests);
}

INSTANTIATE_TEST_SUITE_P(Intervals, PeerSendQueuesThrottleTest,
                         ::testing::Values(ThrottleCase{0.0, 1}, ThrottleCase{1.999, 1}, ThrottleCase{2.0, 2},
                                           ThrottleCase{7.5, 2}));

TEST(PeerSendQueuesTest, WithoutAListenerTheRequestTimeIsNotStored) {
    QueuesHarness h;
    h.hasKeyframeListener = false;
    for (int i = 0; i < 5; ++i)
        h.inter();
    EXPECT_TRUE(h.queues.isAwaitingKeyframe());
    EXPECT_EQ(h.keyframeRequests, 0);

    h.hasKeyframeListener = true;
    h.key();
    h.inter();
    h.inter();
    h.inter(); // overflow at the same instant: nothing was stored, so this one asks
    EXPECT_EQ(h.keyframeRequests, 1);
}

TEST(PeerSendQueuesTest, KeyframeReplacesWaitingFramesAndGoesNext) {
    QueuesHarness h;
    h.inter(100, 1);
    h.inter(100, 2); // two in flight
    h.inter(100, 3);
    h.inter(100, 4); // two waiting
    h.key(100, 0xA1);
    EXPECT_EQ(h.queues.pendingVideoCount(), 0u);
    EXPECT_EQ(h.queues.pendingVideoBytes(), 0u);
    h.key(100, 0xA2); // a newer keyframe replaces the unsent one
    h.inter(100, 5);  // waits behind the keyframe

    h.completeVideo(0);
    ASSERT_EQ(h.sent.size(), 3u);
    EXPECT_EQ((*h.sent[2].message)[0], 0xA2);
    h.completeVideo(1);
    ASSERT_EQ(h.sent.size(), 4u);
    EXPECT_EQ((*h.sent[3].message)[0], 5);
}

TEST(PeerSendQueuesTest, SecondFrameInFlightOnlyWithinTheByteBound) {
    constexpr std::size_t kMiB = 1024 * 1024;
    QueuesHarness h;
    h.key(kMiB, 1); // nothing in flight: a keyframe of any size goes at once
    EXPECT_EQ(h.queues.inFlightFrames(), 1u);
    EXPECT_EQ(h.queues.inFlightBytes(), kMiB);
    h.key(kMiB, 2); // one in flight and over 256 KiB together: waits
    EXPECT_EQ(h.sent.size(), 1u);
    EXPECT_TRUE(h.queues.hasPendingKeyframe());
    h.completeVideo(0);
    EXPECT_EQ(h.sent.size(), 2u);
    EXPECT_FALSE(h.queues.hasPendingKeyframe());

    QueuesHarness bound;
    bound.inter(200'000, 1);
    bound.inter(62'144, 2); // exactly 262,144 together: allowed
    EXPECT_EQ(bound.queues.inFlightFrames(), 2u);
    QueuesHarness over;
    over.inter(200'000, 1);
    over.inter(62'145, 2); // one byte over: waits
    EXPECT_EQ(over.queues.inFlightFrames(), 1u);
    EXPECT_EQ(over.queues.pendingVideoCount(), 1u);
}

TEST(PeerSendQueuesTest, WaitingInterFramesAreBoundedInBytes) {
    QueuesHarness h;
    h.inter(10, 1);
    h.inter(10, 2);      // in flight
    h.inter(524'288, 3); // exactly the waiting bound: accepted
    EXPECT_EQ(h.queues.pendingVideoCount(), 1u);
    h.inter(1, 4); // would exceed 512 KiB waiting: dropped, gate closes
    EXPECT_EQ(h.queues.pendingVideoCount(), 1u);
    EXPECT_TRUE(h.queues.isAwaitingKeyframe());
    EXPECT_EQ(h.keyframeRequests, 1);
}

TEST(PeerSendQueuesTest, AudioIsBoundedAndDrainedBeforeVideo) {
    QueuesHarness h;
    for (std::uint8_t i = 0; i < 48; ++i)
        h.queues.admitAudio(QueuesHarness::bytes(10, i));
    EXPECT_EQ(h.queues.audioInFlight(), 48u);
    // The audio window is full: 65 more wait, the oldest of them is pushed out.
    for (int i = 0; i < 65; ++i)
        h.queues.admitAudio(QueuesHarness::bytes(10, static_cast<std::uint8_t>(100 + i)));
    EXPECT_EQ(h.queues.pendingAudioCount(), 64u);
    // Video waits too while audio cannot drain.
    h.key(100, 0xEE);
    EXPECT_EQ(h.sentCount(Kind::video), 0u);
    EXPECT_TRUE(h.queues.hasPendingKeyframe());

    h.queues.audioCompleted(true); // one slot: the oldest surviving waiting audio goes, video still waits
    ASSERT_EQ(h.sent.size(), 49u);
    EXPECT_EQ(h.sent.back().kind, Kind::audio);
    EXPECT_EQ((*h.sent.back().message)[0], 101); // 100 was pushed out
    EXPECT_EQ(h.sentCount(Kind::video), 0u);
    for (int i = 0; i < 63; ++i)
        h.queues.audioCompleted(true);
    EXPECT_EQ(h.queues.pendingAudioCount(), 0u);
    EXPECT_EQ(h.sentCount(Kind::video), 1u); // audio emptied, then the keyframe
    EXPECT_EQ(h.sent.back().kind, Kind::video);
}

TEST(PeerSendQueuesTest, NothingIsQueuedBeforeReadiness) {
    QueuesHarness h;
    h.ready = false;
    h.key();
    h.inter();
    h.queues.admitAudio(QueuesHarness::bytes(4, 1));
    h.queues.admitMultiDisplayFrame(QueuesHarness::bytes(30, 2));
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.queues.pendingAudioCount(), 0u);
    EXPECT_EQ(h.queues.pendingVideoCount(), 0u);
    EXPECT_FALSE(h.queues.hasPendingKeyframe());
    h.ready = true;
    h.queues.drain();
    EXPECT_TRUE(h.sent.empty());
}

TEST(PeerSendQueuesTest, NonH264FramesNeedRoomAmongWaitingAndInFlightTogether) {
    QueuesHarness h;
    const auto other = [&](std::uint8_t tag) { h.queues.admitFrame(QueuesHarness::bytes(50, tag), true, false); };
    other(1);
    other(2);
    other(3); // two in flight already: dropped
    EXPECT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.queues.pendingVideoCount(), 0u);
    EXPECT_FALSE(h.queues.isAwaitingKeyframe());
    EXPECT_EQ(h.keyframeRequests, 0);
    h.completeVideo(0);
    other(4);
    EXPECT_EQ(h.sent.size(), 3u);
}

TEST(PeerSendQueuesTest, MultiDisplayFramesAreBoundedWithoutGating) {
    QueuesHarness h;
    for (std::uint8_t i = 0; i < 5; ++i)
        h.queues.admitMultiDisplayFrame(QueuesHarness::bytes(40, i));
    EXPECT_EQ(h.queues.inFlightFrames(), 2u);
    EXPECT_EQ(h.queues.pendingVideoCount(), 2u);
    EXPECT_FALSE(h.queues.isAwaitingKeyframe());
    EXPECT_EQ(h.keyframeRequests, 0);
}

TEST(PeerSendQueuesTest, SendErrorFreesTheSlotWithoutStartingTheNext) {
    QueuesHarness h;
    h.inter(100, 1);
    h.inter(100, 2);
    h.inter(100, 3); // waits
    h.completeVideo(0, false);
    EXPECT_EQ(h.queues.inFlightFrames(), 1u);
    EXPECT_EQ(h.queues.inFlightBytes(), 100u);
    EXPECT_EQ(h.sent.size(), 2u);
    h.inter(100, 4); // the next admission drains
    ASSERT_EQ(h.sent.size(), 3u);
    EXPECT_EQ((*h.sent[2].message)[0], 3);

    h.queues.admitAudio(QueuesHarness::bytes(4, 9));
    h.queues.audioCompleted(false);
    EXPECT_EQ(h.queues.audioInFlight(), 0u);
}

TEST(PeerSendQueuesTest, ResetForgetsEverythingButTheRequestTime) {
    QueuesHarness h;
    for (int i = 0; i < 5; ++i)
        h.inter();
    h.queues.admitAudio(QueuesHarness::bytes(4, 1));
    ASSERT_EQ(h.keyframeRequests, 1);
    h.queues.reset();
    EXPECT_EQ(h.queues.inFlightFrames(), 0u);
    EXPECT_EQ(h.queues.inFlightBytes(), 0u);
    EXPECT_EQ(h.queues.audioInFlight(), 0u);
    EXPECT_EQ(h.queues.pendingVideoCount(), 0u);
    EXPECT_EQ(h.queues.pendingVideoBytes(), 0u);
    EXPECT_FALSE(h.queues.isAwaitingKeyframe());
    // Late completions of sends made before the reset never drive counters below zero.
    h.completeVideo(0);
    h.queues.audioCompleted(true);
    EXPECT_EQ(h.queues.inFlightFrames(), 0u);
    EXPECT_EQ(h.queues.inFlightBytes(), 0u);
    EXPECT_EQ(h.queues.audioInFlight(), 0u);
    // Still within 2 s of the last request: another overflow does not ask again.
    h.sent.clear();
    for (int i = 0; i < 5; ++i)
        h.inter();
    EXPECT_EQ(h.keyframeRequests, 1);
}

} // namespace
} // namespace tevorin::net
