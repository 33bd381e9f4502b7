/*
 * Drives the player end to end against a fake clock, timer factory, two manual executors and a
 * null output device whose tap records the left channel. Work the player queues runs only when a
 * test pumps, engine queue first and then render queue; advance() moves fake time and passes pump
 * as the callback. The tests cover single start-up, retries that back off, throttled telemetry,
 * the audio clock, rebuilding the stream when the output changes, output latency raised after
 * underruns, and malformed or replayed packets mixed into a valid stream.
 */
#include "audio/RavivAvavPlayer.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "platform/NullAudioOutput.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tevorin::audio {
namespace {

using platform::fake::ManualClock;
using platform::fake::ManualExecutor;
using platform::fake::ManualTimerFactory;

// The ready log line; counting it shows how many times an output stream came up.
constexpr const char* kReady = "RavivAvav v2.5 學生端音訊引擎已就緒（48kHz Stereo SourceNode + A/V Sync）";
// Sender timestamp of packet 0 in µs. Packet n is stamped kStart + 7500·n, since 360 frames at 48
// kHz last 7.5 ms.
constexpr std::uint64_t kStart = 5'000'000;

class RavivAvavPlayerTest : public ::testing::Test {
protected:
    // Replaces any earlier player, wiring telemetry and the render tap again. The silent flag is
    // fixed at creation.
    void makePlayer(bool silent = false) {
        player_ = RavivAvavPlayer::create({output_, clock_, engineQueue_, silent});
        player_->onTelemetry.connect([this](bool active, float peak, std::uint64_t packets) {
            telemetry_.push_back({active, peak, packets});
        });
        output_->setTap([this](const float* left, const float*, int frames) {
            std::lock_guard lock(tapMutex_);
            rendered_.insert(rendered_.end(), left, left + frames);
        });
    }
    void SetUp() override { makePlayer(); }

    // One 360-frame PCM packet of a constant level, stamped as the teacher stamps it.
    static std::vector<std::uint8_t> pcm(std::uint32_t seq, std::int16_t level = 8192, bool stamped = true) {
        // 360 stereo frames at level 8192, which renders as 8192 / 32768 = 0.25. Unstamped packets
        // carry timestamp 0.
        std::vector<std::int16_t> samples(RavivAvavPacket::chunkFrames * 2, level);
        const std::uint64_t stamp = stamped ? kStart + seq * 7500ull : 0;
        return RavivAvavPacket::pack(9, seq, RavivAvavPacket::chunkFrames, RavivAvavPacket::flagPCM, samples, stamp);
    }
    // A header-only mute flush with zero frames, no payload and no timestamp.
    static std::vector<std::uint8_t> flush(std::uint32_t seq) {
        return RavivAvavPacket::packEncoded(9, seq, 0, RavivAvavPacket::flagMuteFlush, 0, {});
    }
    // Both fake executors run nothing until drained here.
    void pump() {
        engineQueue_->runUntilIdle();
        renderQueue_->runUntilIdle();
    }
    void advance(double seconds) {
        timers_.advance(seconds, [this] { pump(); });
    }
    // count() matches whole log lines; countPrefix() matches lines that begin with the prefix,
    // since rfind at position 0 only finds a leading match.
    int count(const std::string& line) {
        auto lines = capture_.sink().lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    int countPrefix(const std::string& prefix) {
        auto lines = capture_.sink().lines();
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

    struct Telemetry {
        bool active;
        float peak;
        std::uint64_t packets;
    };

    // Members initialize in declaration order: timers_ needs clock_, and output_ needs clock_,
    // timers_ and renderQueue_, so these must stay declared above the members that use them.
    platform::fake::ScopedDiagCapture capture_;
    ManualClock clock_;
    ManualTimerFactory timers_{clock_};
    std::shared_ptr<ManualExecutor> engineQueue_ = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> renderQueue_ = std::make_shared<ManualExecutor>();
    std::shared_ptr<platform::NullAudioOutput> output_ =
        std::make_shared<platform::NullAudioOutput>(clock_, timers_, renderQueue_);
    std::shared_ptr<RavivAvavPlayer> player_;
    std::vector<Telemetry> telemetry_;
    // Guards rendered_, which the output tap appends to.
    std::mutex tapMutex_;
    std::vector<float> rendered_;
};

TEST_F(RavivAvavPlayerTest, PlaysWhatArrivesAndItsClockIsTheSenderTimeBeingHeard) {
    for (std::uint32_t seq = 0; seq < 8; ++seq)
        player_->receive(pcm(seq));
    EXPECT_FALSE(player_->currentAudioClockUs()) << "no clock before the sound plays";
    // Receiving only queues the start, so the ready line and the running stream appear after the
    // pump.
    pump();
    EXPECT_EQ(count(kReady), 1);
    EXPECT_EQ(output_->observe().streamsRunning, 1);
    EXPECT_EQ(output_->observe().volume, 1.0f);

    advance(0.01); // one 480-frame pull of the 2880 buffered
    ASSERT_EQ(rendered_.size(), 480u);
    EXPECT_NEAR(rendered_.back(), 0.25f, 1e-4) << "the sound after its 2 ms fade-in";
    // The first rendered sample is near zero because the fade-in starts there.
    EXPECT_LT(rendered_.front(), 0.01f);
    // Newest frame ends at 60 ms of sender time; 2400 frames (50 ms) wait, and the output adds 15 ms.
    EXPECT_EQ(player_->currentAudioClockUs(), kStart + 60'000 - 50'000 - 15'000);
}

// A silent player keeps rendering at volume 0, so the stream runs and the audio clock stays
// available.
TEST_F(RavivAvavPlayerTest, WithASilentSpeakerTheOutputIsMutedAndTheClockStillRuns) {
    makePlayer(true);
    for (std::uint32_t seq = 0; seq < 8; ++seq)
        player_->receive(pcm(seq));
    pump();
    advance(0.01);
    EXPECT_EQ(output_->observe().volume, 0.0f);
    EXPECT_GT(output_->observe().framesRendered, 0u);
    EXPECT_TRUE(player_->currentAudioClockUs().has_value());
}

TEST_F(RavivAvavPlayerTest, TelemetryIsThrottledButTheFirstPacketAndEveryFlushReportAtOnce) {
    player_->receive(pcm(0));
    ASSERT_EQ(telemetry_.size(), 1u);
    EXPECT_EQ(telemetry_[0].packets, 1u);
    EXPECT_EQ(count("RavivAvav v2.5 收到首包音訊: streamID=9 seq=0 frames=360 aac=false"), 1);

    // At 50 ms after the first report, the second packet falls inside the 80 ms window; at 81 ms
    // the third one reports.
    clock_.advance(0.05);
    player_->receive(pcm(1));
    EXPECT_EQ(telemetry_.size(), 1u) << "inside the 80 ms window";
    clock_.advance(0.031);
    player_->receive(pcm(2));
    EXPECT_EQ(telemetry_.size(), 2u);

    player_->receive(flush(3));
    ASSERT_EQ(telemetry_.size(), 3u) << "a flush reports even inside the window";
    EXPECT_EQ(player_->snapshotStats().bufferedMs, 0) << "the flush empties the buffer at once";

    // Packets 4 to 50 add 47 to the 3 PCM packets before the flush, which is not counted itself,
    // for a total of 50. The prefixed statistics line with that count appears once, and the
    // first-packet line is not repeated.
    for (std::uint32_t seq = 4; seq < 51; ++seq)
        player_->receive(pcm(seq));
    EXPECT_EQ(player_->snapshotStats().packets, 50u);
    EXPECT_EQ(countPrefix("RavivAvav v2.5 播放統計: 累計=50包 "), 1);
    EXPECT_EQ(countPrefix("RavivAvav v2.5 收到首包音訊"), 1);
}

TEST_F(RavivAvavPlayerTest, StartsOnceAndNotAtAllWhenTheSessionEndsFirst) {
    // A second call before the queue runs must not start a second stream.
    player_->ensureStarted();
    player_->ensureStarted();
    pump();
    EXPECT_EQ(output_->observe().starts, 1);

    player_->stopSession();
    pump();
    EXPECT_EQ(output_->observe().streamsRunning, 0);
    EXPECT_EQ(count("RavivAvav v2.5 學生端音訊引擎已停止"), 1);
    ASSERT_FALSE(telemetry_.empty());
    EXPECT_FALSE(telemetry_.back().active);

    // The start is queued but the session ends before the pump, so the queued start must open
    // nothing.
    player_->ensureStarted();
    player_->stopSession(); // before the queued start runs
    pump();
    EXPECT_EQ(output_->observe().starts, 1);
    EXPECT_EQ(output_->observe().streamsRunning, 0);
}

constexpr double kFirst = RavivAvavPlayer::kFirstStartRetrySeconds;

TEST_F(RavivAvavPlayerTest, AFailedStartRebuildsOnceAndAudioThatKeepsComingRetries) {
    // One failure: the first start fails, the player rebuilds its graph, and the rebuilt start
    // succeeds.
    output_->failStarts(1, "device busy");
    player_->ensureStarted();
    pump();
    EXPECT_EQ(count("RavivAvav v2.5 音訊引擎首次啟動異常，嘗試重建圖形: device busy"), 1);
    EXPECT_EQ(count("RavivAvav v2.5 音訊引擎重建啟動成功"), 1);
    EXPECT_EQ(output_->observe().streamsRunning, 1);
    player_->stopSession();
    pump();

    // Two failures: both the start and its rebuild fail, and the failure is logged once.
    output_->failStarts(2, "no server");
    player_->ensureStarted();
    pump();
    EXPECT_EQ(count("RavivAvav v2.5 音訊引擎啟動失敗: no server"), 1);
    EXPECT_EQ(output_->observe().streamsRunning, 0);
    // This packet comes before kFirst has passed, so it must not try again; the failure line still
    // counts 1.
    player_->receive(pcm(0));
    pump();
    EXPECT_EQ(count("RavivAvav v2.5 音訊引擎啟動失敗: no server"), 1) << "a packet at once tried again";
    // After kFirst, the next packet retries, and the fake has no failures left, so the stream
    // runs.
    clock_.advance(kFirst);
    player_->receive(pcm(1));
    pump();
    EXPECT_EQ(output_->observe().streamsRunning, 1) << "a packet after the wait starts it again";
}

// While the sound server is gone, packets keep coming (about 47 a second): they try again with a
// wait that doubles up to five seconds, not once each.
TEST_F(RavivAvavPlayerTest, WhileTheSoundServerIsGoneRetriesBackOff) {
    // A thousand failures keep every start failing for the whole run.
    output_->failStarts(1000, "no server");
    player_->ensureStarted();
    pump();
    for (int i = 0; i < 47 * 30; ++i) { // thirty seconds of packets
        player_->receive(pcm(static_cast<std::uint32_t>(i)));
        pump();
        clock_.advance(1.0 / 47);
    }
    // At 0.5, 1.5, 3.5, 7.5, 12.5, 17.5, 22.5, 27.5 s after the first: nine attempts, not 1,410.
    const int attempts = count("RavivAvav v2.5 音訊引擎啟動失敗: no server");
    // Allowing 8 to 10 attempts covers where the 1/47 s steps fall around each retry time.
    EXPECT_GE(attempts, 8);
    EXPECT_LE(attempts, 10);
}

TEST_F(RavivAvavPlayerTest, AChangedOutputRebuildsTheStreamAndKeepsWhatIsBuffered) {
    for (std::uint32_t seq = 0; seq < 8; ++seq)
        player_->receive(pcm(seq));
    pump();
    // Buffered time and stream count are taken before the device change, to compare after the
    // rebuild.
    const int buffered = player_->snapshotStats().bufferedMs;
    const int made = output_->observe().streamsMade;

    output_->changeConfiguration();
    pump();
    EXPECT_EQ(count("RavivAvav v2.5 偵測到音訊輸出裝置切換，正在無縫重建音訊圖"), 1);
    EXPECT_EQ(output_->observe().streamsMade, made + 1);
    EXPECT_EQ(output_->observe().streamsRunning, 1);
    EXPECT_EQ(count(kReady), 2) << "ready again on the new output";
    // The rebuild keeps what the ring buffered, so no audio is lost across the switch.
    EXPECT_EQ(player_->snapshotStats().bufferedMs, buffered);
    advance(0.01);
    EXPECT_NEAR(rendered_.back(), 0.25f, 1e-4) << "the buffered sound plays on the new stream";
}

// The sound server is asked for a small buffer first and a step more after each starved moment
// (the next packet notices), up to the cap, and never for less again: not on a new stream either.
TEST_F(RavivAvavPlayerTest, TheRequestedOutputLatencyStartsLowAndStepsUpAfterUnderruns) {
    player_->ensureStarted();
    pump();
    // The first stream asks for 10 ms.
    EXPECT_DOUBLE_EQ(output_->observe().targetLatencySeconds, 0.010);
    std::uint32_t seq = 0;
    std::vector<double> asked;
    // Unstamped packets pre-buffer one packet plus 15 ms, which is 1080 frames. Each round's four
    // packets buffer 1440 frames, and the 50 ms advance pulls 2400, starving the output. The next
    // packet notices and raises the request by 5 ms.
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < 4; ++i)
            player_->receive(pcm(seq++, 8192, false));
        pump();
        EXPECT_EQ(output_->observe().targetLatencySeconds, asked.empty() ? 0.010 : asked.back())
            << "no underrun yet this round";
        advance(0.05); // 2,400 frames pulled, fewer buffered
        player_->receive(pcm(seq++, 8192, false));
        pump();
        asked.push_back(output_->observe().targetLatencySeconds);
    }
    // The request climbs 5 ms per underrun from 15 ms and holds at the 40 ms cap.
    EXPECT_EQ(asked, (std::vector<double>{0.015, 0.020, 0.025, 0.030, 0.035, 0.040, 0.040, 0.040}));
    EXPECT_EQ(player_->requestedOutputLatencyUs(), RavivAvavPlayer::maxRequestedLatencyUs);

    output_->changeConfiguration();
    pump();
    EXPECT_DOUBLE_EQ(output_->observe().targetLatencySeconds, 0.040) << "the rebuilt stream asks the same";
    // After stopSession, the next packet brings up a stream that still asks for 40 ms.
    player_->stopSession();
    pump();
    player_->receive(pcm(0, 8192, false));
    pump();
    EXPECT_DOUBLE_EQ(output_->observe().targetLatencySeconds, 0.040);
}

// What a student with a laptop might send, among the teacher's packets: none of it reaches the
// buffer, so the sound plays on without a gap, and nothing is kept.
TEST_F(RavivAvavPlayerTest, HostilePacketsAmongTheTeachersLeaveItsSoundUntouched) {
    // Byte 12 is the high byte of the frame count, so the packet claims at least 65280 frames
    // while holding only 1440 bytes of samples.
    auto lying = pcm(3);
    lying[12] = 0xFF; // claims 65280+ frames the packet does not hold
    // The hostile set: the magic alone, the lying PCM packet, AAC-LC and dual-AAC-flag packets
    // with filler bytes, a 200,000-byte payload, and 64 zero bytes.
    const std::vector<std::vector<std::uint8_t>> hostile{
        {'F', 'Z', 'S', '2'},
        lying,
        RavivAvavPacket::packEncoded(9, 3, 1024, RavivAvavPacket::flagAACLC, 0, std::vector<std::uint8_t>(900, 0xA5)),
        RavivAvavPacket::packEncoded(9, 3, 480, RavivAvavPacket::flagAACELD | RavivAvavPacket::flagAACLC, 0,
                                     std::vector<std::uint8_t>(300, 0x5A)),
        RavivAvavPacket::packEncoded(9, 3, 1024, RavivAvavPacket::flagAACLC, 0,
                                     std::vector<std::uint8_t>(200'000, 0x11)),
        std::vector<std::uint8_t>(64, 0)};
    for (const auto& bytes : hostile)
        player_->receive(bytes);
    pump();
    // None of these counts as a packet: no telemetry is reported and no start is queued.
    EXPECT_TRUE(telemetry_.empty());
    EXPECT_EQ(output_->observe().starts, 0) << "nothing valid arrived";

    // Each 7.5 ms round sends one valid packet, then the hostile set, then a replay of the same
    // sequence number.
    for (std::uint32_t seq = 0; seq < 30; ++seq) {
        player_->receive(pcm(seq));
        for (const auto& bytes : hostile)
            player_->receive(bytes);
        player_->receive(pcm(seq, -30000)); // a replay of the sequence number with other sound
        pump();
        advance(0.0075); // the teacher's pace: one 360-frame packet per 7.5 ms
    }
    // Only the 30 valid packets count; the replays share a sequence number already taken.
    EXPECT_EQ(player_->snapshotStats().packets, 30u);
    ASSERT_GT(rendered_.size(), 2000u);
    // After the fade-in, every rendered frame must stay at 0.25. A replayed -30000 packet would
    // show as a negative value, and a starved buffer would decay toward 0.
    const auto firstLoud = std::find_if(rendered_.begin(), rendered_.end(), [](float v) { return v > 0.2499f; });
    ASSERT_NE(firstLoud, rendered_.end());
    for (auto it = firstLoud; it != rendered_.end(); ++it)
        ASSERT_NEAR(*it, 0.25f, 1e-4) << "a glitch at frame " << (it - rendered_.begin());
}

} // namespace
} // namespace tevorin::audio
