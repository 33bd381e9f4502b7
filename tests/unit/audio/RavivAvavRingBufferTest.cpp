#include "audio/RavivAvavRingBuffer.hpp"
#include "fakes/ManualClock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace tevorin::audio {
namespace {

using platform::fake::ManualClock;
using Ring = RavivAvavRingBuffer;

// Feeds decoded frames as the player does for AAC packets; sample values come from `value(i)`.
class RingFixture : public ::testing::Test {
protected:
    explicit RingFixture(int capacity = Ring::defaultCapacityFrames) : ring_(clock_, capacity) {}

    void push(std::uint32_t seq, int frames, const std::function<float(int)>& value, std::uint16_t stream = 1,
              std::uint64_t timestampUs = 0) {
        std::vector<float> left(static_cast<std::size_t>(frames)), right(left.size());
        for (int i = 0; i < frames; ++i) {
            left[static_cast<std::size_t>(i)] = value(i);
            right[static_cast<std::size_t>(i)] = -value(i);
        }
        RavivAvavPacket p{stream, seq, 48000, frames, 2, RavivAvavPacket::flagAACELD, timestampUs, {1}};
        ring_.pushPacket(p, Ring::DecodedStereo{left, right});
    }
    void pushConstant(std::uint32_t seq, int frames, float v, std::uint16_t stream = 1, std::uint64_t ts = 0) {
        push(
            seq, frames, [v](int) { return v; }, stream, ts);
    }
    // Left channel out; the right channel must mirror what push() wrote.
    std::vector<float> pull(int frames, float volume = 1.0f, bool mirrored = true) {
        std::vector<float> left(static_cast<std::size_t>(frames)), right(left.size());
        ring_.pull(left.data(), right.data(), frames, volume);
        for (std::size_t i = 0; i < left.size() && mirrored; ++i)
            EXPECT_EQ(right[i], -left[i]) << i;
        return left;
    }
    int bufferedFrames() const { return ring_.bufferedFrames(); }

    ManualClock clock_;
    Ring ring_;
};

struct PrebufferCase {
    const char* name;
    int frames;
    bool pcm;
    int packetsToStart;
};

class RingPrebufferTest : public RingFixture, public ::testing::WithParamInterface<PrebufferCase> {};

TEST_P(RingPrebufferTest, PlayoutStartsAtThePullAfterEnoughPackets) {
    const auto& c = GetParam();
    for (int k = 1; k <= c.packetsToStart; ++k) {
        if (c.pcm) {
            std::vector<std::int16_t> samples(static_cast<std::size_t>(c.frames) * 2, 1000);
            const auto p = RavivAvavPacket::unpack(RavivAvavPacket::pack(1, static_cast<std::uint32_t>(k), c.frames,
                                                                         RavivAvavPacket::flagPCM, samples, 0));
            ASSERT_TRUE(p);
            ring_.pushPacket(*p);
        } else {
            pushConstant(static_cast<std::uint32_t>(k), c.frames, 0.25f);
        }
        const auto out = pull(1, 1.0f, !c.pcm);
        EXPECT_EQ(ring_.snapshotStats().active, k == c.packetsToStart) << "after packet " << k;
        EXPECT_EQ(out[0] != 0.0f, k == c.packetsToStart);
    }
    EXPECT_EQ(ring_.snapshotStats().packets, static_cast<std::uint64_t>(c.packetsToStart));
}

INSTANTIATE_TEST_SUITE_P(Cases, RingPrebufferTest,
                         // Without timestamps there is no jitter to measure: one packet plus 15 ms.
                         ::testing::Values(PrebufferCase{"AacEld480", 480, false, 3},
                                           PrebufferCase{"AacLc1024", 1024, false, 2},
                                           PrebufferCase{"Pcm360", 360, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

using RingTest = RingFixture;

TEST_F(RingTest, PcmConvertsMonoAndIgnoresExtraChannels) {
    // Mono: right copies left. Three channels: the third is ignored.
    RavivAvavPacket mono{1, 1, 48000, 2400, 1, RavivAvavPacket::flagPCM, 0, util::Bytes(4800, 0)};
    mono.pcmBytes[0] = 0x00;
    mono.pcmBytes[1] = 0x40; // 16384 -> 0.5
    ring_.pushPacket(mono);
    RavivAvavPacket tri{
        1, 2, 48000, 1, 3, RavivAvavPacket::flagPCM, 0, util::Bytes{0x00, 0xC0, 0x00, 0x40, 0xFF, 0x7F}};
    ring_.pushPacket(tri);
    RavivAvavPacket shortPcm{1, 3, 48000, 10, 2, RavivAvavPacket::flagPCM, 0, util::Bytes(39, 0)};
    ring_.pushPacket(shortPcm); // dropped: payload shorter than announced
    EXPECT_EQ(ring_.snapshotStats().packets, 2u);
    EXPECT_FLOAT_EQ(ring_.snapshotStats().peak, 0.5f);
    std::vector<float> l(2401), r(2401);
    ring_.pull(l.data(), r.data(), 2401, 96.0f); // volume 96 cancels the first fade-in step (1/96)
    EXPECT_FLOAT_EQ(l[0], 0.5f);
    EXPECT_FLOAT_EQ(r[0], 0.5f);
    EXPECT_FLOAT_EQ(l[2400], -0.5f * 96.0f);
    EXPECT_FLOAT_EQ(r[2400], 0.5f * 96.0f);
}

TEST_F(RingTest, AacPacketWithoutDecodedFramesIsDropped) {
    RavivAvavPacket aac{1, 1, 48000, 480, 2, RavivAvavPacket::flagAACLC, 0, util::Bytes(3000, 0x11)};
    ring_.pushPacket(aac);
    EXPECT_EQ(ring_.snapshotStats().packets, 0u);
}

TEST_F(RingTest, FadesInOver96FramesAndScalesByVolume) {
    for (std::uint32_t s = 1; s <= 5; ++s)
        pushConstant(s, 480, 0.5f);
    const auto out = pull(200, 0.5f);
    for (int i = 0; i < 200; ++i) {
        const float gain = std::min(1.0f, static_cast<float>(i + 1) / 96.0f);
        EXPECT_NEAR(out[static_cast<std::size_t>(i)], 0.25f * gain, 1e-5f) << i;
    }
    EXPECT_FLOAT_EQ(ring_.snapshotStats().maxRenderedPeak, 0.25f);
    EXPECT_EQ(ring_.snapshotStats().renderedFrames, 200u);
}

TEST_F(RingTest, ConcealsOneToThreeMissingPacketsWhilePlaying) {
    for (std::uint32_t s = 1; s <= 5; ++s)
        pushConstant(s, 480, 0.5f);
    pull(2300);                  // playing, fade-in done, 100 left
    pushConstant(7, 480, 0.25f); // one packet missing
    EXPECT_EQ(ring_.concealedGapCount(), 1u);
    ASSERT_EQ(bufferedFrames(), 100 + 480 + 480);
    const auto out = pull(1060);
    for (int t = 1; t <= 480; ++t) {
        EXPECT_NEAR(out[static_cast<std::size_t>(99 + t)], 0.5f * (1.0f - static_cast<float>(t) / 480.0f), 1e-6f) << t;
    }
    EXPECT_FLOAT_EQ(out[580], 0.25f);

    pushConstant(12, 480, 0.25f); // four missing: not concealed
    EXPECT_EQ(ring_.concealedGapCount(), 1u);
    EXPECT_EQ(bufferedFrames(), 480);
}

TEST_F(RingTest, GapsAreNotConcealedBeforePlayout) {
    pushConstant(1, 480, 0.5f);
    pushConstant(3, 480, 0.5f);
    EXPECT_EQ(ring_.concealedGapCount(), 0u);
    EXPECT_EQ(bufferedFrames(), 960);
}

TEST_F(RingTest, SequenceRuleDropsDuplicatesAndOlderPackets) {
    pushConstant(1000, 10, 0.1f);
    pushConstant(1000, 10, 0.1f);                        // duplicate
    pushConstant(1000 - 1, 10, 0.1f);                    // one behind
    pushConstant(1000 - Ring::kResyncPackets, 10, 0.1f); // as far behind as a late packet may be
    EXPECT_EQ(ring_.snapshotStats().packets, 1u);
    EXPECT_EQ(ring_.resyncCount(), 0u);
}

// A sequence seconds away is a restarted sender, followed at once: a far sequence (one packet or a
// mute/flush sent with the teacher's stream ID) cannot lock the teacher's own packets out.
TEST_F(RingTest, AFarSequenceIsARestartAndNeverLocksTheSenderOut) {
    const RavivAvavPacket farFlush{1, 1010u + 0x7FFFFFFFu, 48000, 0, 2, RavivAvavPacket::flagMuteFlush, 0, {}};
    struct Case {
        const char* what;
        std::function<void()> far;
    };
    const Case cases[] = {
        {"a flush 2^31 - 1 ahead", [&] { ring_.pushPacket(farFlush); }},
        {"a packet 2^30 ahead", [&] { pushConstant(1010u + 0x40000000u, 10, 0.9f); }},
        {"a packet 2^31 - 1 behind", [&] { pushConstant(1010u - 0x7FFFFFFFu, 10, 0.9f); }},
    };
    std::uint32_t next = 1000;
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i)
            pushConstant(next++, 10, 0.1f);
        const auto resyncs = ring_.resyncCount();
        c.far();
        const auto before = ring_.snapshotStats().packets;
        pushConstant(next++, 10, 0.1f);
        pushConstant(next++, 10, 0.1f);
        EXPECT_EQ(ring_.snapshotStats().packets, before + 2) << c.what << ": the sender's packets were refused";
        EXPECT_GE(ring_.resyncCount(), resyncs + 1) << c.what;
        next += 10;
    }
}

TEST_F(RingTest, StreamSwitchAndMuteFlushRestart) {
    for (std::uint32_t s = 1; s <= 5; ++s)
        pushConstant(s, 480, 0.5f);
    pull(10);
    pushConstant(6, 480, 0.5f, 0); // stream ID 0 never switches
    EXPECT_EQ(bufferedFrames(), 2400 - 10 + 480);
    EXPECT_EQ(ring_.snapshotStats().bufferedMs, 2870 * 1000 / 48000);
    pushConstant(3, 480, 0.5f, 2); // new stream: emptied, sequence tracking restarts
    EXPECT_EQ(bufferedFrames(), 480);
    EXPECT_FALSE(ring_.snapshotStats().active);

    const RavivAvavPacket flush{2, 10, 48000, 0, 2, RavivAvavPacket::flagMuteFlush, 0, {}};
    const auto before = ring_.snapshotStats().packets;
    ring_.pushPacket(flush);
    EXPECT_EQ(bufferedFrames(), 0);
    EXPECT_EQ(ring_.snapshotStats().packets, before);
    EXPECT_EQ(ring_.snapshotStats().peak, 0.0f);
    pushConstant(11, 480, 0.5f, 2);
    EXPECT_EQ(ring_.snapshotStats().packets, before + 1);
    EXPECT_EQ(ring_.concealedGapCount(), 0u);
}

TEST_F(RingTest, UnderrunPlaysWhatIsLeftThenDecays) {
    for (std::uint32_t s = 1; s <= 5; ++s)
        pushConstant(s, 480, 0.5f);
    pull(2300);
    const auto out = pull(512);
    for (int i = 0; i < 100; ++i)
        EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(i)], 0.5f);
    float expected = 0.5f;
    for (int i = 100; i < 512; ++i) {
        expected *= 0.9f;
        if (std::fabs(expected) < 0.00001f) expected = 0;
        EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(i)], expected) << i;
    }
    EXPECT_EQ(out[511], 0.0f);
    EXPECT_FALSE(ring_.snapshotStats().active);
    EXPECT_EQ(ring_.snapshotStats().renderedFrames, 2400u);
    // Playout waits for a new pre-buffer.
    pushConstant(6, 480, 0.5f);
    EXPECT_EQ(pull(1)[0], 0.0f);
}

TEST_F(RingTest, IdlePullsDecayThePeak) {
    pushConstant(1, 480, 0.5f);
    pull(64);
    EXPECT_FLOAT_EQ(ring_.snapshotStats().peak, 0.5f * 0.92f);
    pushConstant(2, 480, 0.1f);
    EXPECT_FLOAT_EQ(ring_.snapshotStats().peak, 0.5f * 0.92f * 0.85f);
}

TEST_F(RingTest, AudioClockFollowsTimestampsAndGoesStale) {
    EXPECT_FALSE(ring_.currentPlayoutTimestampUs(0));
    for (std::uint32_t s = 1; s <= 5; ++s)
        pushConstant(s, 480, 0.5f, 1, 1'000'000 + (s - 1) * 10'000);
    EXPECT_FALSE(ring_.currentPlayoutTimestampUs(0)); // not playing yet
    pull(480);
    // Newest frame ends at 1,050,000 µs; 1,920 frames (40 ms) and 5 ms of output latency are ahead.
    EXPECT_EQ(ring_.currentPlayoutTimestampUs(5'000), 1'005'000u);
    EXPECT_EQ(ring_.currentPlayoutTimestampUs(2'000'000), 0u); // never below zero
    clock_.advance(0.349);
    EXPECT_TRUE(ring_.currentPlayoutTimestampUs(0));
    clock_.advance(0.002); // more than 0.35 s since the last timestamped write
    EXPECT_FALSE(ring_.currentPlayoutTimestampUs(0));
}

TEST_F(RingTest, OverflowDropsOldestAndOversizedPacketsAreRefused) {
    Ring small(clock_, 3000);
    std::vector<float> v(3000, 0.1f);
    RavivAvavPacket p{1, 1, 48000, 0, 2, RavivAvavPacket::flagAACELD, 0, {1}};
    small.pushPacket(p, Ring::DecodedStereo{std::span(v).first(3000), std::span(v).first(3000)}); // >= capacity
    EXPECT_EQ(small.snapshotStats().packets, 0u);
    for (std::uint32_t s = 1; s <= 4; ++s) {
        std::vector<float> frames(1000, static_cast<float>(s) / 10.0f);
        p.sequence = s;
        small.pushPacket(p, Ring::DecodedStereo{frames, frames});
    }
    EXPECT_EQ(small.snapshotStats().bufferedMs, 3000 * 1000 / 48000);
    std::vector<float> l(3000), r(3000);
    small.pull(l.data(), r.data(), 3000, 1.0f);
    EXPECT_NEAR(l[200], 0.2f, 1e-6f); // packet 1 was discarded
    EXPECT_NEAR(l[2999], 0.4f, 1e-6f);
}

TEST_F(RingTest, ResetReturnsToInitialState) {
    for (std::uint32_t s = 1; s <= 5; ++s)
        pushConstant(s, 480, 0.5f, 3, 1000);
    pull(100);
    ring_.reset();
    const auto stats = ring_.snapshotStats();
    EXPECT_EQ(stats.packets, 0u);
    EXPECT_EQ(stats.bufferedMs, 0);
    EXPECT_FALSE(stats.active);
    EXPECT_EQ(stats.renderedFrames, 0u);
    EXPECT_EQ(stats.maxRenderedPeak, 0.0f);
    EXPECT_EQ(pull(8)[7], 0.0f);   // no decay tail left over
    pushConstant(1, 480, 0.5f, 3); // sequence tracking was cleared
    EXPECT_EQ(ring_.snapshotStats().packets, 1u);
}

// Packets sent every 20 ms arrive with scripted extra delays; the estimate must follow RFC 3550's
// J += (|D| - J) / 16 exactly, and start again with the stream.
struct JitterCase {
    const char* name;
    std::vector<int> delaysUs; // extra network delay of each packet, in order (arrivals stay in order)
};

class RingJitterTest : public RingFixture, public ::testing::WithParamInterface<JitterCase> {};

TEST_P(RingJitterTest, EstimateFollowsInterarrivalJitter) {
    const auto& delays = GetParam().delaysUs;
    double expected = 0;
    int previous = 0;
    std::uint64_t arrivalUs = 0;
    for (std::size_t k = 0; k < delays.size(); ++k) {
        const std::uint64_t due = k * 20'000 + static_cast<std::uint64_t>(delays[k]);
        clock_.advance(static_cast<double>(due - arrivalUs) / 1e6);
        arrivalUs = due;
        pushConstant(static_cast<std::uint32_t>(k + 1), 960, 0.1f, 1, 1'000'000 + k * 20'000);
        if (k > 0) expected += (std::abs(delays[k] - previous) - expected) / 16.0;
        previous = delays[k];
        ASSERT_NEAR(ring_.jitterUs(), expected, 1.0) << "packet " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RingJitterTest,
                         ::testing::Values(JitterCase{"Steady", {3000, 3000, 3000, 3000, 3000}},
                                           JitterCase{"Alternating", {0, 8000, 0, 8000, 0, 8000, 0, 8000}},
                                           JitterCase{"OneLatePacket", {0, 0, 15000, 0, 0, 0}},
                                           JitterCase{"Bursty", {5000, 0, 12000, 1000, 1000, 7000, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Feeds 960-frame packets stamped every `intervalUs`, every second one arriving `lateUs` late, so
// every |D| is `lateUs`; pulls as it goes so the ring never trims.
void feedAlternating(RavivAvavRingBuffer& ring, ManualClock& clock, int lateUs, std::uint16_t stream = 1,
                     int intervalUs = 20'000) {
    std::vector<float> f(960, 0.1f), l(960), r(960);
    const double base = clock.mediaSeconds();
    for (std::uint32_t k = 0; k < 200; ++k) {
        const double due = base + (k * intervalUs + (k % 2 == 1 ? lateUs : 0)) / 1e6;
        clock.advance(due - clock.mediaSeconds());
        RavivAvavPacket p{stream,
                          k + 1,
                          48000,
                          960,
                          2,
                          RavivAvavPacket::flagAACELD,
                          1'000'000 + k * static_cast<std::uint64_t>(intervalUs),
                          {1}};
        ring.pushPacket(p, RavivAvavRingBuffer::DecodedStereo{f, f});
        ring.pull(l.data(), r.data(), 960, 1.0f);
    }
}

TEST_F(RingTest, PrebufferAndTrimThresholdsFollowTheJitterWithinTheirClamp) {
    struct Case {
        int lateUs;
        int expectedPrebuffer; // one 960-frame packet plus the margin
        int intervalUs;
    };
    // |D| settles at lateUs: 2 ms needs less than the 15 ms floor, 10 ms asks 30 ms, 60 ms hits the
    // 100 ms cap on the margin, still below 45 ms + 3 x jitter.
    for (const Case c :
         {Case{2000, 960 + 720, 20'000}, Case{10000, 960 + 1440, 20'000}, Case{60000, 960 + 4800, 100'000}}) {
        ManualClock clock;
        Ring ring(clock);
        feedAlternating(ring, clock, c.lateUs, 1, c.intervalUs);
        ASSERT_NEAR(ring.jitterUs(), c.lateUs, c.lateUs * 0.01) << c.lateUs;
        const auto t = ring.thresholds();
        EXPECT_NEAR(t.prebufferFrames, c.expectedPrebuffer, 2) << c.lateUs;
        EXPECT_EQ(t.highWaterFrames, t.prebufferFrames + Ring::highWaterOffsetFrames);
        EXPECT_EQ(t.targetTrimFrames, t.prebufferFrames + Ring::trimTargetOffsetFrames);
        EXPECT_EQ(ring.snapshotStats().prebufferFrames, t.prebufferFrames);
    }
}

TEST_F(RingTest, JitterRestartsWithTheStreamAndPlayoutWaitsForTheLargerPrebuffer) {
    feedAlternating(ring_, clock_, 10000);
    ASSERT_GT(ring_.jitterUs(), 9000);
    const int prebuffer = ring_.thresholds().prebufferFrames;
    // A flush restarts the measure; so does a new stream ID.
    ring_.pushPacket(RavivAvavPacket{1, 500, 48000, 0, 2, RavivAvavPacket::flagMuteFlush, 0, {}});
    EXPECT_EQ(ring_.jitterUs(), 0.0);
    feedAlternating(ring_, clock_, 10000, 2);
    ASSERT_GT(ring_.jitterUs(), 9000);
    pushConstant(1, 960, 0.1f, 3);
    EXPECT_EQ(ring_.jitterUs(), 0.0);

    // After an underrun a jittery stream waits for all of its larger pre-buffer again.
    feedAlternating(ring_, clock_, 10000, 4);
    pull(4000, 1.0f, false);
    EXPECT_FALSE(ring_.snapshotStats().active);
    std::vector<float> f(960, 0.1f);
    std::uint32_t seq = 201; // in sequence: a far one would restart the stream
    for (int buffered = 960; buffered < prebuffer; buffered += 960) {
        ring_.pushPacket(RavivAvavPacket{4, seq++, 48000, 960, 2, RavivAvavPacket::flagAACELD, 0, {1}},
                         Ring::DecodedStereo{f, f});
        EXPECT_EQ(pull(1, 1.0f, false)[0], 0.0f) << buffered;
    }
    ring_.pushPacket(RavivAvavPacket{4, seq, 48000, 960, 2, RavivAvavPacket::flagAACELD, 0, {1}},
                     Ring::DecodedStereo{f, f});
    EXPECT_NE(pull(1, 1.0f, false)[0], 0.0f);
}

// Packets find the buffer fuller than the margin needs (it started on three packets, or the output
// stalled once): after a second of that the excess is skipped, and a buffer at its margin is left alone.
TEST_F(RingTest, LatencyNobodyNeededForASecondIsCut) {
    for (const int stalledPulls : {0, 1, 4}) {
        ManualClock clock;
        Ring ring(clock);
        std::vector<float> f(480, 0.1f), l(480), r(480);
        std::uint32_t seq = 0;
        const auto step = [&](bool pullToo) {
            ring.pushPacket(RavivAvavPacket{1, ++seq, 48000, 480, 2, RavivAvavPacket::flagAACELD, 0, {1}},
                            Ring::DecodedStereo{f, f});
            if (pullToo) ring.pull(l.data(), r.data(), 480, 1.0f);
            clock.advance(0.01);
        };
        for (int k = 0; k < 3; ++k)
            step(false); // 1,440 frames: 720 more than one packet plus the 15 ms margin
        for (int k = 0; k < 150; ++k)
            step(true);
        const int margin = ring.thresholds().prebufferFrames - 480;
        const int settled = ring.bufferedFrames();
        EXPECT_EQ(settled, margin) << "cut back to what the margin asks";
        const auto cuts = ring.snapshotStats().excessCuts;
        EXPECT_GE(cuts, 1u);

        for (int k = 0; k < stalledPulls; ++k)
            step(false);
        EXPECT_EQ(ring.bufferedFrames(), settled + 480 * stalledPulls);
        for (int k = 0; k < 250; ++k)
            step(true);
        EXPECT_EQ(ring.bufferedFrames(), settled) << stalledPulls;
        EXPECT_EQ(ring.snapshotStats().excessCuts, stalledPulls == 0 ? cuts : cuts + 1) << stalledPulls;
        EXPECT_EQ(ring.underrunCount(), 0u);
    }
}

TEST_F(RingTest, UnderrunsCountOnlyWhilePlaying) {
    pull(512); // idle: not an underrun
    EXPECT_EQ(ring_.underrunCount(), 0u);
    for (std::uint32_t s = 1; s <= 3; ++s)
        pushConstant(s, 480, 0.5f);
    pull(1000);
    EXPECT_EQ(ring_.underrunCount(), 0u);
    pull(1000); // 440 left for 1000
    EXPECT_EQ(ring_.underrunCount(), 1u);
    pull(1000); // stopped: waiting, not starving
    EXPECT_EQ(ring_.snapshotStats().underruns, 1u);
    ring_.reset();
    EXPECT_EQ(ring_.underrunCount(), 0u);
}

// Trim with crossfade, at ring positions where neither, the old read region, or the new read region
// wraps around the end of the ring.
struct TrimCase {
    const char* name;
    int capacity;
    int prepositionRounds;
    int roundFrames; // pushed as two packets, then pulled whole
};

class RingTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(RingTrimTest, TrimsToTargetWithCrossfade) {
    const auto& c = GetParam();
    ManualClock clock;
    Ring ring(clock, c.capacity);
    std::vector<float> stream; // every frame ever pushed, in order
    std::uint32_t seq = 0;
    const auto push = [&](int frames) {
        std::vector<float> f(static_cast<std::size_t>(frames));
        for (auto& x : f) {
            x = static_cast<float>(stream.size() % 9973) / 10000.0f;
            stream.push_back(x);
        }
        RavivAvavPacket p{1, ++seq, 48000, frames, 2, RavivAvavPacket::flagAACELD, 0, {1}};
        ring.pushPacket(p, Ring::DecodedStereo{f, f});
    };
    std::vector<float> l(8000), r(8000);
    for (int round = 0; round < c.prepositionRounds; ++round) {
        push(c.roundFrames / 2);
        push(c.roundFrames - c.roundFrames / 2);
        ring.pull(l.data(), r.data(), c.roundFrames, 1.0f);
    }
    ASSERT_TRUE(ring.snapshotStats().active);
    const std::size_t first = stream.size(); // oldest buffered frame before the trim
    for (int k = 0; k < 6; ++k)
        push(1024);
    // No jitter: a 1,024-frame packet plus 15 ms pre-buffers 1,744 frames, so the high water is 6,304.
    const int target = 1024 + Ring::minMarginFrames + Ring::trimTargetOffsetFrames;
    EXPECT_EQ(ring.thresholds().highWaterFrames, 1024 + Ring::minMarginFrames + Ring::highWaterOffsetFrames);
    EXPECT_EQ(ring.bufferedFrames(), 6144);
    push(1024);
    ASSERT_EQ(ring.bufferedFrames(), target);

    ring.pull(l.data(), r.data(), target, 1.0f);
    const auto keep = stream.size() - static_cast<std::size_t>(target);
    for (std::size_t j = 0; j < static_cast<std::size_t>(target); ++j) {
        float expected = stream[keep + j];
        if (j < 64) {
            const float w = static_cast<float>(j) / 64.0f;
            expected = (1.0f - w) * stream[first + j] + w * stream[keep + j];
        }
        ASSERT_NEAR(l[j], expected, 1e-6f) << "frame " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RingTrimTest,
                         ::testing::Values(TrimCase{"NoWrap", 48000, 1, 2400},
                                           TrimCase{"OldReadRegionWraps", 8000, 2, 3990},
                                           TrimCase{"NewReadRegionWraps", 8000, 1, 3940}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tevorin::audio
