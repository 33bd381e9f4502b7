/*
 * Drives BroadcastAudioPlayer against a NullAudioOutput that renders on renderQueue_ as the manual
 * clock advances. A tap records every rendered left and right sample. completions_ is the player's
 * own queue, so a chunk does nothing until it runs. The tests cover when the stream starts, stops
 * and restarts, the pre-roll, sample conversion, following a new sample rate, gap counting, the
 * periodic status line, route changes, flooding, the size limit, and completions that outlive the
 * player. Expectations are log lines and the player's status counters.
 */
#include "audio/BroadcastAudioPlayer.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "platform/NullAudioOutput.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tevorin::audio {
namespace {

using platform::NullAudioOutput;
using platform::fake::ManualClock;
using platform::fake::ManualExecutor;
using platform::fake::ManualTimerFactory;
using platform::fake::ScopedDiagCapture;
using Format = net::AudioFormatInfo;

// Each float's IEEE bits go out little-endian, so 0.5f (0x3F000000) becomes 00 00 00 3F.
util::Bytes float32(std::initializer_list<float> samples) {
    util::Bytes out;
    for (float s : samples) {
        auto bits = std::bit_cast<std::uint32_t>(s);
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return out;
}

// Two's-complement little-endian: -32768 is 0x8000 and becomes 00 80.
util::Bytes int16(std::initializer_list<std::int16_t> samples) {
    util::Bytes out;
    for (auto s : samples) {
        auto bits = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(bits));
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return out;
}

// The conversion cases use the fourth field as the float flag and the fifth as interleaving.
const Format stereoFloat{48000, 2, 32, true, true};
const Format monoFloat{48000, 1, 32, true, true};

// The default payload is a single 48 kHz stereo int16 frame, so only the sequence number varies
// between packets.
net::AirPlayAudioPacket airPlay(std::uint16_t sequence, util::Bytes pcm = int16({1, 2})) {
    net::AirPlayAudioPacket packet;
    packet.sequenceNumber = sequence;
    packet.sampleRate = 48000;
    packet.channels = 2;
    packet.bits = 16;
    packet.isInterleaved = true;
    packet.pcm = std::move(pcm);
    return packet;
}

// The player on an output that renders at the pace of the manual clock; what it renders is heard.
class PlayerFixture : public ::testing::Test {
protected:
    // The tap appends whatever the output renders, silence included, so positions in heardLeft_
    // match output frames.
    PlayerFixture() {
        output_->setTap([this](const float* left, const float* right, int frames) {
            heardLeft_.insert(heardLeft_.end(), left, left + frames);
            heardRight_.insert(heardRight_.end(), right, right + frames);
        });
    }

    // Lets the output render for `seconds` and runs the completions it caused.
    void renderFor(double seconds) {
        // Each timer step renders first and then runs the completions it posted; the last run
        // catches any posted after the final step.
        timers_.advance(seconds, [this] {
            renderQueue_->runUntilIdle();
            completions_->runUntilIdle();
        });
        completions_->runUntilIdle();
    }
    void clearHeard() {
        heardLeft_.clear();
        heardRight_.clear();
    }
    std::vector<float> heardLeft(std::size_t frames) const { return prefix(heardLeft_, frames); }
    std::vector<float> heardRight(std::size_t frames) const { return prefix(heardRight_, frames); }
    // Capped at what was heard, so asking for more frames than rendered fails the comparison
    // instead of reading past the end.
    static std::vector<float> prefix(const std::vector<float>& all, std::size_t frames) {
        return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(frames, all.size()))};
    }
    std::size_t linesCount(const std::string& line) const {
        auto lines = diag_.sink().lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    std::size_t linesStartingWith(const std::string& start) const {
        auto lines = diag_.sink().lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); }));
    }
    // A chunk as a link hands it over, and the player's queue taking it.
    void play(util::Bytes pcm, const Format& format) {
        // play only posts to the player's queue, so the queue is run here for the chunk to take
        // effect.
        player_->play(std::move(pcm), format);
        completions_->runUntilIdle();
    }
    void playAirPlay(const net::AirPlayAudioPacket& packet) {
        player_->playAirPlay(packet);
        completions_->runUntilIdle();
    }
    void playFloatMono(std::initializer_list<float> samples, double rate = 48000) {
        play(float32(samples), Format{rate, 1, 32, true, true});
    }

    // A real wall time: the status line compares against a reference date.
    ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}}};
    ManualTimerFactory timers_{clock_};
    std::shared_ptr<ManualExecutor> renderQueue_ = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> completions_ = std::make_shared<ManualExecutor>();
    std::shared_ptr<NullAudioOutput> output_ = std::make_shared<NullAudioOutput>(clock_, timers_, renderQueue_);
    mutable ScopedDiagCapture diag_;
    std::vector<float> heardLeft_, heardRight_;
    // Declared last so it is built after the output it uses and destroyed first.
    std::shared_ptr<BroadcastAudioPlayer> player_ = BroadcastAudioPlayer::create(output_, clock_, completions_);
};

// The start line logged for a 48 kHz stereo stream.
const std::string started48k = "音訊引擎啟動成功（48000Hz Stereo）";

// Empty input makes no stream and logs nothing. A 4-byte float chunk is half a stereo frame and
// counts as neither received, dropped nor pending.
TEST_F(PlayerFixture, IgnoresEmptyChunksWithoutStartingAndChunksShorterThanAFrame) {
    playAirPlay(airPlay(1, {}));
    play({}, stereoFloat);
    EXPECT_EQ(output_->observe().streamsMade, 0);
    EXPECT_TRUE(diag_.sink().lines().empty());

    play(float32({0.5f}), stereoFloat); // half a stereo frame
    auto status = player_->status();
    EXPECT_EQ(status.receivedCount, 0);
    EXPECT_EQ(status.droppedCount, 0);
    EXPECT_EQ(status.pending, 0u);
}

TEST_F(PlayerFixture, AChunkStartsTheStreamOnThePlayersQueueNeverOnTheCallersThread) {
    // Before the queue runs, no stream exists and nothing is counted.
    player_->play(float32({0.5f, 0.5f}), stereoFloat);
    EXPECT_EQ(output_->observe().streamsMade, 0) << "the caller waited for the sound server";
    EXPECT_EQ(player_->status().receivedCount, 0);
    completions_->runUntilIdle();
    EXPECT_EQ(output_->observe().streamsMade, 1);
    EXPECT_TRUE(player_->status().isRunning);
    EXPECT_EQ(linesCount(started48k), 1u);
}

// afterStop is the time from stop to the next chunk; plays says whether that chunk restarts the
// stream.
struct RestartCase {
    double afterStop;
    bool plays;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.afterStop << " s after the stop";
}

class RestartGuardTest : public PlayerFixture, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartGuardTest, AChunkRestartsOnlyOnceTheStopHasSettled) {
    playFloatMono({0.5f});
    ASSERT_TRUE(player_->status().isRunning);
    player_->stop();
    EXPECT_EQ(linesCount("音訊引擎已停止"), 1u);
    EXPECT_EQ(output_->observe().streamsRunning, 0);

    clock_.advance(GetParam().afterStop);
    playFloatMono({0.5f});
    EXPECT_EQ(player_->status().isRunning, GetParam().plays);
    EXPECT_EQ(output_->observe().streamsRunning, GetParam().plays ? 1 : 0);
    // A refused chunk is not counted, so received stays at the one before the stop.
    EXPECT_EQ(player_->status().receivedCount, GetParam().plays ? 2 : 1);
    EXPECT_EQ(linesCount(started48k), GetParam().plays ? 2u : 1u);
}

// The chunk is refused 0.2 s after the stop and restarts the stream at 0.4 s.
INSTANTIATE_TEST_SUITE_P(AfterStop, RestartGuardTest,
                         ::testing::Values(RestartCase{0.2, false}, RestartCase{0.4, true}));

// The first chunk waits in pending while the output renders 480 frames of silence, 10 ms at 48
// kHz. The second primes the stream and both go in flight. Later chunks are scheduled at once
// until the queue drains, and the next chunk then pre-rolls again.
TEST_F(PlayerFixture, HoldsTheFirstChunkThenPlaysEveryChunkBackToBackAndPreRollsAgainAfterAnUnderrun) {
    playFloatMono({0.1f, 0.2f});
    EXPECT_EQ(player_->status().pending, 1u);
    EXPECT_EQ(player_->status().inFlight, 0u);
    renderFor(0.01);
    EXPECT_EQ(heardLeft(480), std::vector<float>(480, 0.0f)) << "a lone chunk must wait for the pre-roll";

    clearHeard();
    playFloatMono({0.3f});
    auto primed = player_->status();
    EXPECT_TRUE(primed.isPrimed);
    EXPECT_EQ(primed.pending, 0u);
    EXPECT_EQ(primed.inFlight, 2u);
    playFloatMono({0.4f, 0.5f}); // streaming: scheduled at once
    EXPECT_EQ(player_->status().inFlight, 3u);

    renderFor(0.01);
    // A mono chunk is heard on both sides, and the frame after the last chunk is silence.
    const std::vector<float> played{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.0f};
    EXPECT_EQ(heardLeft(6), played);
    EXPECT_EQ(heardRight(6), played);

    auto drained = player_->status();
    EXPECT_EQ(drained.inFlight, 0u);
    EXPECT_FALSE(drained.isPrimed);
    playFloatMono({0.6f});
    EXPECT_EQ(player_->status().pending, 1u) << "after an underrun the next chunk pre-rolls again";
    EXPECT_EQ(player_->status().inFlight, 0u);
}

struct ConversionCase {
    const char* name;
    Format format;
    util::Bytes pcm;
    std::vector<float> left;
    std::vector<float> right;
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
    *os << c.name;
}

class ConversionTest : public PlayerFixture, public ::testing::WithParamInterface<ConversionCase> {};

// The marker chunk also completes the pre-roll. The expected frames are the case's frames, then
// 1.0, then silence, so a missing or extra frame shifts the marker.
TEST_P(ConversionTest, PlaysTheConvertedFramesInOrder) {
    const auto& c = GetParam();
    play(c.pcm, c.format);
    playFloatMono({1.0f}); // a marker after the chunk shows how many frames it took
    renderFor(0.01);

    auto left = c.left, right = c.right;
    left.insert(left.end(), {1.0f, 0.0f});
    right.insert(right.end(), {1.0f, 0.0f});
    EXPECT_EQ(heardLeft(left.size()), left);
    EXPECT_EQ(heardRight(right.size()), right);
}

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// Int16 is scaled by 1/32768: 16384 gives 0.5, -32768 gives -1.0 and 32767 gives 32767/32768.
// Planar data holds all left samples, then all right. Unsupported widths still take frame count
// from bytes: 12 bytes of 24-bit stereo are 2 frames and 8 bytes of 32-bit integers are 1.
INSTANTIATE_TEST_SUITE_P(
    Formats, ConversionTest,
    ::testing::Values(
        ConversionCase{
            "FloatInterleaved", stereoFloat, float32({0.5f, -0.5f, 0.25f, -0.25f}), {0.5f, 0.25f}, {-0.5f, -0.25f}},
        ConversionCase{"FloatPlanar",
                       {48000, 2, 32, true, false},
                       float32({0.5f, 0.25f, -0.5f, -0.25f}),
                       {0.5f, 0.25f},
                       {-0.5f, -0.25f}},
        ConversionCase{"FloatMono", monoFloat, float32({0.5f, -0.75f}), {0.5f, -0.75f}, {0.5f, -0.75f}},
        ConversionCase{
            "FloatNonFiniteIsSilenced", stereoFloat, float32({inf, nan, -inf, 0.125f}), {0.0f, 0.0f}, {0.0f, 0.125f}},
        ConversionCase{"FourChannelsKeepTheFirstTwo",
                       {48000, 4, 32, true, true},
                       float32({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}),
                       {0.1f, 0.5f},
                       {0.2f, 0.6f}},
        ConversionCase{"Int16Interleaved",
                       {48000, 2, 16, false, true},
                       int16({16384, -32768, 8192, 32767}),
                       {0.5f, 0.25f},
                       {-1.0f, 32767.0f / 32768.0f}},
        ConversionCase{"Int16Planar",
                       {48000, 2, 16, false, false},
                       int16({16384, 8192, -16384, -8192}),
                       {0.5f, 0.25f},
                       {-0.5f, -0.25f}},
        ConversionCase{"Int16MonoOnBothChannels",
                       {48000, 1, 16, false, true},
                       int16({16384, -8192}),
                       {0.5f, -0.25f},
                       {0.5f, -0.25f}},
        ConversionCase{"Int16FlaggedFloat", {48000, 2, 16, true, true}, int16({16384, -16384}), {0.5f}, {-0.5f}},
        ConversionCase{"ZeroChannelsAreMono", {48000, 0, 16, false, true}, int16({16384}), {0.5f}, {0.5f}},
        ConversionCase{
            "TwentyFourBitIsSilence", {48000, 2, 24, false, true}, util::Bytes(12, 0x40), {0.0f, 0.0f}, {0.0f, 0.0f}},
        ConversionCase{"Int32IsSilence", {48000, 2, 32, false, true}, float32({0.5f, 0.5f}), {0.0f}, {0.0f}},
        ConversionCase{
            "EightBitIsSilence", {48000, 2, 8, false, true}, util::Bytes{1, 2, 3, 4}, {0.0f, 0.0f}, {0.0f, 0.0f}}),
    [](const auto& info) { return std::string(info.param.name); });

// incoming is the rate of the later packets; expectedRate is the rate the rebuilt stream must run
// at.
struct RateCase {
    const char* name;
    double incoming;
    double expectedRate; // 0: no reconnection
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class SampleRateTest : public PlayerFixture, public ::testing::WithParamInterface<RateCase> {};

// Two 48 kHz chunks prime the stream. In this sequence 0.7 and 0.8 at the new rate are dropped,
// and 0.3 and 0.4 play on the rebuilt stream. Without a switch all four are scheduled, which gives
// six in flight.
TEST_P(SampleRateTest, ReconnectsOnlyForAChangeAboveOneHertz) {
    const auto& c = GetParam();
    playFloatMono({0.1f});
    playFloatMono({0.2f});
    ASSERT_EQ(player_->status().inFlight, 2u);

    // Followed only once it persists: the first packets at a new rate are dropped.
    playFloatMono({0.7f}, c.incoming);
    playFloatMono({0.8f}, c.incoming);
    playFloatMono({0.3f}, c.incoming);
    playFloatMono({0.4f}, c.incoming);
    auto status = player_->status();
    if (c.expectedRate == 0) {
        EXPECT_EQ(output_->observe().streamsMade, 1);
        EXPECT_EQ(status.activeSampleRate, 48000);
        EXPECT_EQ(status.inFlight, 6u);
        EXPECT_EQ(linesStartingWith("音訊引擎動態切換輸入取樣率為"), 0u);
        return;
    }
    auto observed = output_->observe();
    EXPECT_EQ(observed.streamsMade, 2);
    EXPECT_EQ(observed.streamsRunning, 1);
    EXPECT_EQ(observed.sampleRate, static_cast<int>(c.expectedRate));
    EXPECT_EQ(status.activeSampleRate, c.expectedRate);
    EXPECT_EQ(status.inFlight, 2u) << "the chunks of the old rate are dropped and the new ones pre-roll";
    EXPECT_EQ(linesCount("音訊引擎動態切換輸入取樣率為 " + std::to_string(static_cast<int>(c.expectedRate)) + "Hz"),
              1u);

    clearHeard();
    renderFor(0.01);
    EXPECT_EQ(heardLeft(3), (std::vector<float>{0.3f, 0.4f, 0.0f}));
}

// A difference of 0.5 Hz or 0.8 Hz keeps the stream. 4000 Hz is raised to 8000 and 1e6 Hz lowered
// to 192000. NaN and infinity count as 48000, so they are no change.
INSTANTIATE_TEST_SUITE_P(Rates, SampleRateTest,
                         ::testing::Values(RateCase{"To44100", 44100, 44100}, RateCase{"HalfHertz", 48000.5, 0},
                                           RateCase{"BelowOneHertzDown", 47999.2, 0}, RateCase{"ClampedUp", 4000, 8000},
                                           RateCase{"ClampedDown", 1e6, 192000},
                                           RateCase{"NaNIsTheDefault", std::nan(""), 0},
                                           RateCase{"InfinityIsTheDefault", HUGE_VAL, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Packets flapping between two rates: no rebuild at all; two rates taking turns in runs: at most
// one rebuild a second, whatever arrives.
TEST_F(PlayerFixture, AFlappingRateCostsDroppedPacketsNotARebuildEach) {
    // Alternating every packet never lets a rate persist, so 200 packets cause no rebuild.
    playFloatMono({0.1f});
    for (int i = 0; i < 200; ++i)
        playFloatMono({0.2f}, i % 2 == 0 ? 44100 : 48000);
    EXPECT_EQ(output_->observe().streamsMade, 1);
    EXPECT_EQ(linesStartingWith("音訊引擎動態切換輸入取樣率為"), 0u);

    // Forty runs 0.1 s apart span four seconds. Each run is long enough to persist, so only the
    // one-a-second limit holds back rebuilds, and each rebuild logs exactly one switch line.
    for (int run = 0; run < 40; ++run) {
        for (int i = 0; i < BroadcastAudioPlayer::ratePersistPackets; ++i)
            playFloatMono({0.2f}, run % 2 == 0 ? 44100 : 48000);
        clock_.advance(0.1);
    }
    // Four seconds of runs: the first rebuild at once, then one a second.
    EXPECT_LE(output_->observe().streamsMade, 1 + 5);
    EXPECT_GE(output_->observe().streamsMade, 1 + 3);
    EXPECT_EQ(linesStartingWith("音訊引擎動態切換輸入取樣率為"),
              static_cast<std::size_t>(output_->observe().streamsMade - 1));
}

TEST_F(PlayerFixture, CountsSequenceGapsButNotRestarts) {
    struct Case {
        std::uint16_t first, second;
        std::int64_t dropped;
    };
    // A forward gap counts the skipped numbers: 10 to 13 misses 2, and 65535 to 2 wraps past 0 and
    // 1. A jump ahead of 29999 counts 29998, but jumps of 30000 and 40000, a step back and a
    // repeat count nothing.
    const Case cases[] = {{10, 11, 0},    {10, 13, 2},    {65535, 2, 2}, {10, 10 + 29999, 29998},
                          {10, 30010, 0}, {10, 40010, 0}, {10, 5, 0},    {10, 10, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " -> " + std::to_string(c.second));
        playAirPlay(airPlay(c.first));
        auto before = player_->status().droppedCount;
        playAirPlay(airPlay(c.second));
        EXPECT_EQ(player_->status().droppedCount - before, c.dropped);
    }
}

TEST_F(PlayerFixture, StatusLineEveryThreeSecondsOfWallClock) {
    playAirPlay(airPlay(1));
    // The first packet logs a status line at once: one received, none dropped, one pending, none
    // in flight.
    EXPECT_EQ(linesCount("音訊播放狀態: 收到=1 遺漏=0 待播=1 在飛=0"), 1u);
    clock_.advance(2.9);
    playAirPlay(airPlay(2));
    EXPECT_EQ(linesStartingWith("音訊播放狀態"), 1u);
    // 3.1 s after the first line a second one appears. Packet 5 after 2 adds two to the dropped
    // count.
    clock_.advance(0.2);
    playAirPlay(airPlay(5));
    EXPECT_EQ(linesCount("音訊播放狀態: 收到=3 遺漏=2 待播=1 在飛=2"), 1u);
    EXPECT_EQ(linesStartingWith("音訊播放狀態"), 2u);
}

struct RouteCase {
    int failingStarts;
    const char* line;
};

void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.failingStarts << " failing starts";
}

class RouteChangeTest : public PlayerFixture, public ::testing::WithParamInterface<RouteCase> {};

// Two chunks prime the stream before the output's configuration changes. Either way a second
// stream is made, in-flight chunks are cleared and the pre-roll is reset. A failed start leaves
// the player stopped and logs the error text.
TEST_P(RouteChangeTest, RebuildsTheStreamAndPlaysOnAfterward) {
    playFloatMono({0.1f});
    playFloatMono({0.2f});
    output_->failStarts(GetParam().failingStarts, "device gone");
    output_->changeConfiguration();
    completions_->runUntilIdle();

    EXPECT_EQ(linesCount(GetParam().line), 1u);
    auto status = player_->status();
    EXPECT_EQ(status.isRunning, GetParam().failingStarts == 0);
    EXPECT_EQ(status.inFlight, 0u);
    EXPECT_FALSE(status.isPrimed);
    EXPECT_EQ(output_->observe().streamsMade, 2);

    // A failed restart leaves it stopped; the next chunk starts it again.
    playFloatMono({0.3f});
    playFloatMono({0.4f});
    EXPECT_TRUE(player_->status().isRunning);
    clearHeard();
    renderFor(0.01);
    EXPECT_EQ(heardLeft(3), (std::vector<float>{0.3f, 0.4f, 0.0f}));
}

// With no failing start the reconnect line is logged. With one failing start the restart-failure
// line is logged with the error.
INSTANTIATE_TEST_SUITE_P(Outcomes, RouteChangeTest,
                         ::testing::Values(RouteCase{0, "音訊輸出路由變更，已自動重連音訊引擎（48000Hz Stereo）"},
                                           RouteCase{1, "音訊路由變更後重啟失敗: device gone"}));

TEST_F(PlayerFixture, AFailedStartIsLoggedAndTheNextChunkTriesAgain) {
    // The failed start logs the error and does not count the chunk. The next chunk starts the
    // stream, and the start line is logged only that once.
    output_->failStarts(1, "device busy");
    playFloatMono({0.1f});
    EXPECT_EQ(linesCount("音訊引擎啟動失敗: device busy"), 1u);
    EXPECT_FALSE(player_->status().isRunning);
    EXPECT_EQ(player_->status().receivedCount, 0);

    playFloatMono({0.1f});
    EXPECT_TRUE(player_->status().isRunning);
    EXPECT_EQ(output_->observe().streamsRunning, 1);
    EXPECT_EQ(linesCount(started48k), 1u);
}

TEST_F(PlayerFixture, ASenderFasterThanTheOutputIsDroppedNotQueued) {
    // With nothing rendered, in-flight stops at the node's capacity and each extra chunk is
    // counted as dropped. The capacity chunks that were kept are all heard once the output
    // renders.
    const int sent = static_cast<int>(AudioBufferPlayerNode::capacity) + 10;
    for (int i = 0; i < sent; ++i)
        playFloatMono({0.5f});
    auto flooded = player_->status();
    EXPECT_EQ(flooded.inFlight, AudioBufferPlayerNode::capacity);
    EXPECT_EQ(flooded.droppedCount, 10);

    renderFor(0.01);
    EXPECT_EQ(player_->status().inFlight, 0u);
    EXPECT_EQ(std::count(heardLeft_.begin(), heardLeft_.end(), 0.5f),
              static_cast<std::ptrdiff_t>(AudioBufferPlayerNode::capacity));
}

TEST_F(PlayerFixture, AChunkAboveTheSizeLimitIsDroppedUnread) {
    // A chunk over maxChunkBytes counts as dropped and never as received.
    play(util::Bytes(BroadcastAudioPlayer::maxChunkBytes + 8, 0), stereoFloat);
    EXPECT_EQ(player_->status().droppedCount, 1);
    EXPECT_EQ(player_->status().receivedCount, 0);
}

TEST_F(PlayerFixture, CompletionsOutstandingWhenThePlayerGoesDoNothing) {
    playFloatMono({0.1f});
    playFloatMono({0.2f});
    // Rendering without running completions leaves them queued for the player.
    timers_.advance(0.01, [this] { renderQueue_->runUntilIdle(); });
    ASSERT_GT(completions_->pendingCount(), 0u);
    // The fixture's reference goes first. The queued completions must still run without the
    // player.
    player_.reset();
    EXPECT_GT(completions_->runUntilIdle(), 0u);
}

} // namespace
} // namespace tevorin::audio
