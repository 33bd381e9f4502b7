// The PulseAudio output against a private PulseAudio server per test: what it plays is recorded from
// the null sinks' monitors and analysed.
#include "platform_linux/PulseAudioOutput.hpp"

#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "platform/NullAudioOutput.hpp"
#include "support/PrivatePulseServer.hpp"
#include "support/PulseRecorder.hpp"
#include "support/ToneAnalysis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

namespace tevorin::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using test_support::PrivatePulseServer;
using test_support::PulseRecorder;
using test_support::Spectrum;

constexpr double toneHz = 1000;
constexpr double toneAmplitude = 0.5;
// Long enough to leave a full analysis window after the recording's start; expectTone needs at
// least 2 * analysedFrames samples, which counts both channels.
constexpr auto recordFor = 1200ms;
// The analysis window; the recording's start (parec connecting) stays out of it.
constexpr std::size_t analysedFrames = Spectrum::maxWindow;

// A sine pulled by the output, counting the frames it was asked for.
class Tone {
public:
    // Writes the same sample to both channels and advances the phase by 2π·toneHz/recordRate per
    // frame. The fmod keeps the phase within [0, 2π), so it does not grow and lose precision over
    // a long run.
    void render(float* left, float* right, int frames) {
        for (int i = 0; i < frames; ++i) {
            const auto sample = static_cast<float>(toneAmplitude * std::sin(phase_));
            left[i] = sample;
            right[i] = sample;
            phase_ = std::fmod(phase_ + 2 * std::numbers::pi * toneHz / test_support::recordRate, 2 * std::numbers::pi);
        }
        // Counted after the whole buffer is written, so a waiter on the test thread never sees
        // frames that are not filled yet.
        frames_ += static_cast<std::uint64_t>(frames);
    }
    std::uint64_t frames() const { return frames_.load(); }

private:
    // Only the render callback reads and writes the phase. The frame count is atomic because the
    // test thread polls it while the server pulls audio.
    double phase_ = 0; // the render thread's only
    std::atomic<std::uint64_t> frames_{0};
};

// What the output told its owner, for waiting on from the test thread.
class Events {
public:
    // The callbacks hold references to the tone and to this object, so both must outlive every
    // stream built with them.
    AudioOutput::Callbacks callbacks(Tone& tone) {
        AudioOutput::Callbacks callbacks;
        callbacks.render = [&tone](float* left, float* right, int frames) { tone.render(left, right, frames); };
        // Each configuration notice bumps the count once; the tests then assert that a move or a
        // server loss gives exactly one.
        callbacks.onConfigurationChange = [this] {
            std::lock_guard lock(mutex_);
            ++changes_;
            changed_.notify_all();
        };
        callbacks.onLatency = [this](double seconds) {
            std::lock_guard lock(mutex_);
            latencies_.push_back(seconds);
            changed_.notify_all();
        };
        return callbacks;
    }
    // Returns false on timeout. The tests use this both ways: to wait for a notice, and to prove
    // that no extra notice arrives within a short window.
    bool waitForChanges(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return changes_ >= count; });
    }
    bool waitForLatencies(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return latencies_.size() >= count; });
    }
    std::vector<double> latencies() const {
        std::lock_guard lock(mutex_);
        return latencies_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int changes_ = 0;
    std::vector<double> latencies_;
};

// Fails the test unless both channels have their dominant frequency within one FFT bin of toneHz
// and at least 30 dB SNR at the tone.
void expectTone(const std::vector<float>& recording, const std::string& where) {
    ASSERT_GE(recording.size(), 2 * analysedFrames) << "too little recorded from " << where;
    for (int channel : {0, 1}) {
        const Spectrum spectrum(test_support::channelOf(recording, channel), test_support::recordRate);
        EXPECT_NEAR(spectrum.dominantFrequency(), toneHz, spectrum.binHz()) << where << " channel " << channel;
        EXPECT_GE(spectrum.snrDb(toneHz), 30.0) << where << " channel " << channel;
    }
}

// The same checks as expectTone, but it only reports the result, so a caller can listen again
// before asserting.
bool toneIsClean(const std::vector<float>& recording) {
    if (recording.size() < 2 * analysedFrames) return false;
    for (int channel : {0, 1}) {
        const Spectrum spectrum(test_support::channelOf(recording, channel), test_support::recordRate);
        if (std::abs(spectrum.dominantFrequency() - toneHz) > spectrum.binHz() || spectrum.snrDb(toneHz) < 30.0) {
            return false;
        }
    }
    return true;
}

// RMS of the left channel's last analysedFrames samples, which keeps the start of the recording
// out. A full-volume sine of amplitude 0.5 gives 0.5/√2 ≈ 0.354.
double tailRms(const std::vector<float>& recording) {
    return test_support::rms(test_support::lastSamples(test_support::channelOf(recording, 0), analysedFrames));
}

class PulseAudioOutputTest : public ::testing::Test {
protected:
    // Missing tools fail the test instead of skipping it. Each test gets its own fresh server, and
    // the output is built for that server's address.
    void SetUp() override {
        ASSERT_TRUE(PrivatePulseServer::installed()) << "pulseaudio or pactl missing: run scripts/install-deps";
        ASSERT_EQ(::access(PulseRecorder::binary, X_OK), 0) << "parec missing: run scripts/install-deps";
        server_ = std::make_unique<PrivatePulseServer>();
        ASSERT_TRUE(server_->running()) << "the private PulseAudio server did not start";
        output_ = std::make_unique<PulseAudioOutput>(server_->server());
    }

    // Builds the stream with the default format but does not start it, so a test can act on it
    // first, for example set its volume.
    std::unique_ptr<AudioOutputStream> makeTone() {
        return output_->makeStream(AudioOutput::Format{}, "tone", events_.callbacks(tone_));
    }
    std::unique_ptr<AudioOutputStream> startTone() {
        auto stream = makeTone();
        std::string error;
        EXPECT_TRUE(stream->start(error)) << error;
        return stream;
    }

    // An idle null sink has rendered up to two seconds of silence ahead; a new stream is pulled only
    // after that, so recordings wait until the tone is really being consumed.
    void waitUntilPlaying() {
        // Waits for recordRate/10 more frames (a tenth of a second of audio), polling every 10 ms
        // for up to 5 s.
        const auto from = tone_.frames();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (tone_.frames() < from + test_support::recordRate / 10 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(tone_.frames(), from + test_support::recordRate / 10) << "the server does not pull the stream";
    }

    std::unique_ptr<PrivatePulseServer> server_;
    std::unique_ptr<PulseAudioOutput> output_;
    Tone tone_;
    Events events_;
};

TEST_F(PulseAudioOutputTest, PlaysTheRenderedToneAndNothingRendersAfterStop) {
    auto stream = startTone();
    EXPECT_TRUE(stream->isRunning());
    waitUntilPlaying();
    const auto recording = PulseRecorder::record(*server_, "null.monitor", recordFor);
    expectTone(recording, "null.monitor");
    // Tolerance is 5 % of the amplitude: the expected 0.354 must be met within ±0.025.
    EXPECT_NEAR(tailRms(recording), toneAmplitude / std::sqrt(2.0), 0.05 * toneAmplitude);

    stream->stop();
    // A second stop must do no harm. After stopping, the stream reports zero latency and render is
    // no longer called.
    stream->stop();
    EXPECT_FALSE(stream->isRunning());
    EXPECT_EQ(stream->presentationLatencySeconds(), 0);
    const auto framesAtStop = tone_.frames();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tone_.frames(), framesAtStop);
}

struct VolumeCase {
    const char* name;
    float volume;
    // True: the volume is set before start and applied when the stream connects. False: it is set
    // on a stream that is already playing.
    bool beforeStart; // set while not connected (applied at connect) or on the playing stream
};

// Makes gtest print a parameter by its case name rather than as raw bytes.
void PrintTo(const VolumeCase& c, std::ostream* os) {
    *os << c.name;
}

class PulseAudioVolumeTest : public PulseAudioOutputTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(PulseAudioVolumeTest, ScalesWhatIsHeardWhileRenderGoesOn) {
    const auto& c = GetParam();
    auto stream = makeTone();
    if (c.beforeStart) stream->setVolume(c.volume);
    std::string error;
    ASSERT_TRUE(stream->start(error)) << error;
    if (!c.beforeStart) stream->setVolume(c.volume);
    waitUntilPlaying();

    const auto framesBefore = tone_.frames();
    const auto recording = PulseRecorder::record(*server_, "null.monitor", recordFor);
    // Even at volume 0 the server must keep pulling audio: at least half a second of frames during
    // the 1.2 s recording.
    EXPECT_GE(tone_.frames() - framesBefore, static_cast<std::uint64_t>(test_support::recordRate / 2))
        << "render must go on whatever the volume";
    ASSERT_GE(recording.size(), 2 * analysedFrames);
    // At volume 0.5 the target is 0.5·0.5/√2 ≈ 0.177 ± 0.0089. At volume 0 the target is 0, and
    // only the 1e-4 term gives any slack.
    const double expected = c.volume * toneAmplitude / std::sqrt(2.0);
    EXPECT_NEAR(tailRms(recording), expected, 0.05 * expected + 1e-4);
}

// The name lambda turns each case's name into its test name, for example
// Volumes/PulseAudioVolumeTest.HalfWhilePlaying/….
INSTANTIATE_TEST_SUITE_P(Volumes, PulseAudioVolumeTest,
                         ::testing::Values(VolumeCase{"SilentBeforeStart", 0.0f, true},
                                           VolumeCase{"SilentWhilePlaying", 0.0f, false},
                                           VolumeCase{"HalfBeforeStart", 0.5f, true},
                                           VolumeCase{"HalfWhilePlaying", 0.5f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseAudioOutputTest, MovingTheStreamIsOneChangeAndTheRebuiltStreamPlaysWhereTheUserMovedIt) {
    auto stream = startTone();
    auto inputs = test_support::listSinkInputs(*server_);
    ASSERT_EQ(inputs.size(), 1u);
    // Moves the one sink input to null2 from outside, as a user would.
    ASSERT_TRUE(test_support::moveSinkInput(*server_, inputs[0].index, "null2"));
    EXPECT_TRUE(events_.waitForChanges(1, 5000ms));
    EXPECT_FALSE(events_.waitForChanges(2, 500ms)) << "one move, one notice";

    // The rebuilt stream must land on null2 without being told: the sink input listed after the
    // restart points at null2's index.
    stream->stop();
    auto rebuilt = startTone();
    waitUntilPlaying();
    const auto null2 = test_support::sinkIndex(*server_, "null2");
    inputs = test_support::listSinkInputs(*server_);
    ASSERT_TRUE(null2.has_value());
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].sink, *null2);

    // Started before the null2 recording so both cover the same stretch of time; null itself must
    // stay below 1e-3 RMS.
    PulseRecorder onNull(*server_, "null.monitor");
    const auto onNull2 = PulseRecorder::record(*server_, "null2.monitor", recordFor);
    expectTone(onNull2, "null2.monitor");
    EXPECT_LT(tailRms(onNull.finish()), 1e-3);
}

TEST_F(PulseAudioOutputTest, AServerThatGoesAwayIsOneChangeAndAStreamPlaysAgainOnceItIsBack) {
    auto stream = startTone();
    // Killing the server must give exactly one notice and leave the stream not running. The stop
    // that follows must still be accepted.
    server_->kill();
    EXPECT_TRUE(events_.waitForChanges(1, 5000ms));
    EXPECT_FALSE(events_.waitForChanges(2, 300ms)) << "the connection and the stream fail together: one notice";
    EXPECT_FALSE(stream->isRunning());
    stream->stop();

    auto whileGone = makeTone();
    std::string error;
    // A start with no server must fail with an error that begins "PulseAudio: " and carries some
    // detail after it. The error is printed for the log.
    EXPECT_FALSE(whileGone->start(error));
    EXPECT_THAT(error, ::testing::StartsWith("PulseAudio: "));
    EXPECT_GT(error.size(), std::string("PulseAudio: ").size());
    std::cout << "start while the server is gone: " << error << "\n";
    EXPECT_FALSE(whileGone->isRunning());

    ASSERT_TRUE(server_->start());
    std::string again;
    // The same stream object that failed to start must succeed once the server is back.
    ASSERT_TRUE(whileGone->start(again)) << again;
    waitUntilPlaying();
    // A fresh server on a busy machine may glitch once as it warms up: the tone must be clean by
    // the second listen at the latest.
    auto recording = PulseRecorder::record(*server_, "null.monitor", recordFor);
    // Listens a second time only if the first recording is not clean; the assertion then applies
    // to that second recording.
    if (!toneIsClean(recording)) recording = PulseRecorder::record(*server_, "null.monitor", recordFor);
    expectTone(recording, "null.monitor after the restart");
}

TEST_F(PulseAudioOutputTest, ReportsTheLatencyRightAfterStartAndAboutEveryTenthOfASecond) {
    auto stream = startTone();
    // The first reading must come within 500 ms of start.
    ASSERT_TRUE(events_.waitForLatencies(1, 500ms)) << "no reading right after start";
    waitUntilPlaying();
    // Counts only the readings made after playback is confirmed. Seven or more in one second
    // allows slack around one reading every 100 ms.
    const auto first = events_.latencies().size();
    std::this_thread::sleep_for(1000ms);
    const auto all = events_.latencies();
    const std::vector<double> readings(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    ASSERT_GE(readings.size(), 7u) << "readings in one second";
    for (double seconds : readings) {
        EXPECT_GT(seconds, 0.001);
        EXPECT_LE(seconds, 0.5);
    }
    const double now = stream->presentationLatencySeconds();
    EXPECT_GT(now, 0.001);
    EXPECT_LE(now, 0.5);

    auto sorted = readings;
    std::sort(sorted.begin(), sorted.end());
    // With the readings sorted, sorted[size/2] is the median; for eight readings that is the
    // fifth.
    std::cout << "latency for a 20 ms target: median " << sorted[sorted.size() / 2] * 1000 << " ms, range "
              << sorted.front() * 1000 << "-" << sorted.back() * 1000 << " ms over " << sorted.size() << " readings\n";
    std::istringstream details(server_->pactlRun({"list", "sink-inputs"}).second);
    for (std::string line; std::getline(details, line);)
        if (line.find("atency") != std::string::npos) std::cout << "server:" << line << "\n";
}

// PULSE_SERVER for the factory, which asks the user's default server; restored afterwards.
class ScopedPulseServerVariable {
public:
    explicit ScopedPulseServerVariable(const std::string& value) {
        // Saves any earlier value so the destructor can restore it, or unset the variable if there
        // was none.
        if (const char* old = std::getenv("PULSE_SERVER")) previous_ = old;
        ::setenv("PULSE_SERVER", value.c_str(), 1);
    }
    ~ScopedPulseServerVariable() {
        if (previous_)
            ::setenv("PULSE_SERVER", previous_->c_str(), 1);
        else
            ::unsetenv("PULSE_SERVER");
    }

private:
    std::optional<std::string> previous_;
};

TEST_F(PulseAudioOutputTest, TheSystemOutputIsPulseAudioWhileAServerAnswersAndOtherwisePlaysNowhereAndSaysSo) {
    fake::ManualClock clock;
    fake::ManualTimerFactory timers(clock);
    auto executor = std::make_shared<fake::ManualExecutor>();
    const ScopedPulseServerVariable variable(server_->server());
    // First with the server up, then after killing it. A new capture for each pass keeps the
    // diagnostic lines of each factory call apart.
    for (const bool serverUp : {true, false}) {
        if (!serverUp) server_->kill();
        fake::ScopedDiagCapture capture;
        const auto output = makeSystemAudioOutput(clock, timers, executor);
        const auto lines = capture.sink().lines();
        if (serverUp) {
            EXPECT_NE(dynamic_cast<PulseAudioOutput*>(output.get()), nullptr);
            EXPECT_TRUE(lines.empty());
        } else {
            // With no server the factory falls back to the null output and writes exactly one
            // diagnostic line with the expected text.
            EXPECT_NE(dynamic_cast<NullAudioOutput*>(output.get()), nullptr);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0], ::testing::StartsWith("找不到音訊伺服器：音訊照常接收與計時，但不播放"));
        }
    }
}

} // namespace
} // namespace tevorin::platform::linux_impl
