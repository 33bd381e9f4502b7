// The teacher's sound through a real student process into a real PulseAudio server of the test's
// own, heard the way a person would: recorded from the sink's monitor and analysed.
#include "support/ChildProcess.hpp"
#include "support/Files.hpp"
#include "support/Ports.hpp"
#include "support/PrivatePulseServer.hpp"
#include "support/PulseRecorder.hpp"
#include "support/TempDir.hpp"
#include "support/ToneAnalysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using namespace tevorin::test_support;

namespace {

constexpr const char* kRebuildLine = "RavivAvav v2.5 偵測到音訊輸出裝置切換，正在無縫重建音訊圖";

class StudentAudio : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivatePulseServer::installed()) GTEST_FAIL() << "pulseaudio is not installed: run scripts/install-deps";
        pulse_ = std::make_unique<PrivatePulseServer>();
        ASSERT_TRUE(pulse_->running()) << "the test's PulseAudio server did not start";
        port_ = freePort();
    }

    void startStudent(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{
            TEVORIN_STUDENT_BINARY, "--headless", "--student-name",         "Listener", "--port",
            std::to_string(port_),  "--snapshot", dir_.file("snapshot.png")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto env = pulse_->clientEnv();
        env.insert(env.end(), {"XDG_CONFIG_HOME=" + dir_.file("config"), "XDG_STATE_HOME=" + dir_.file("state"),
                               "TEVORIN_FORBID_POWER=1"});
        student_ = std::make_unique<ChildProcess>(argv, env);
        ASSERT_TRUE(student_->waitForLine("正在監聽", 30s)) << "the student did not start";
    }

    std::unique_ptr<ChildProcess> teach(std::vector<std::string> options, double seconds) {
        std::vector<std::string> argv{TEVORIN_TEACHER_BINARY, "--size", "320x240", "--duration",
                                      std::to_string(seconds)};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"stream", "127.0.0.1:" + std::to_string(port_)});
        return std::make_unique<ChildProcess>(argv, std::vector<std::string>{});
    }

    // The student's playback stream, once it exists on the server.
    std::optional<SinkInput> studentStream(std::chrono::seconds timeout = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto inputs = listSinkInputs(*pulse_);
            if (!inputs.empty()) return inputs.front();
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    std::string diagLog() const { return readFile(dir_.file("state/tevorin/Tevorin-diag.log")); }
    int diagCount(const std::string& line) const {
        const auto log = diagLog();
        int n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    }
    bool waitForDiag(const std::string& line, std::chrono::seconds timeout = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (diagCount(line) > 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    static ::testing::AssertionResult isTone(const std::vector<float>& interleaved, double hz) {
        const auto left = channelOf(interleaved, 0);
        if (left.size() < 9600) return ::testing::AssertionFailure() << "only " << left.size() << " frames recorded";
        Spectrum spectrum(left, recordRate);
        const double found = spectrum.dominantFrequency();
        const double snr = spectrum.snrDb(hz);
        if (std::abs(found - hz) > 2 * spectrum.binHz() || snr < 30)
            return ::testing::AssertionFailure()
                   << "heard " << found << " Hz at " << snr << " dB SNR, rms " << rms(left);
        return ::testing::AssertionSuccess() << snr << " dB";
    }

    // Listens in stretches of 1.5 s until the tone is there: a null sink that sat idle has played
    // ahead and takes a moment to ask for sound again.
    ::testing::AssertionResult hearsTone(const std::string& device, double hz, std::chrono::seconds timeout = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto heard = isTone(PulseRecorder::record(*pulse_, device, 1500ms), hz);
        while (!heard && std::chrono::steady_clock::now() < deadline)
            heard = isTone(PulseRecorder::record(*pulse_, device, 1500ms), hz);
        return heard;
    }

    TempDir dir_;
    std::unique_ptr<PrivatePulseServer> pulse_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> student_;
};

TEST_F(StudentAudio, AToneIsHeardAtItsPitchThePictureKeepsComingAndAFlushSilencesIt) {
    startStudent();
    auto teacher = teach({"--audio", "tone:1000", "--audio-flush-at", "7"}, 9);
    ASSERT_TRUE(studentStream()) << "the student opened no playback stream";
    ASSERT_TRUE(hearsTone("null.monitor", 1000, 4s));

    const auto snapshot = dir_.file("snapshot.png");
    ASSERT_TRUE(std::filesystem::exists(snapshot)) << "no picture while the sound plays";
    const auto shownAt = std::filesystem::last_write_time(snapshot);
    std::this_thread::sleep_for(1500ms);
    EXPECT_GT(std::filesystem::last_write_time(snapshot), shownAt) << "the picture stopped";

    // After the flush at 7 s nothing buffered plays out and no more audio comes, while the picture
    // goes on to the end.
    EXPECT_EQ(teacher->waitForExit(30s), 0) << "a normal run of the teacher is a success";
    EXPECT_LT(rms(channelOf(PulseRecorder::record(*pulse_, "null.monitor", 500ms), 0)), 1e-4);
}

TEST_F(StudentAudio, ASilentSpeakerIsHeardByNobodyWhileItsClockRuns) {
    startStudent({"--silent-speaker"});
    auto teacher = teach({"--audio", "tone:1000"}, 20);
    ASSERT_TRUE(studentStream()) << "the output must run for the clock to run";
    // The statistics line every 5 s says whether the sound is being played out (the clock runs).
    EXPECT_TRUE(waitForDiag("active=true", 15s)) << "the player never played out:\n" << diagLog();
    EXPECT_LT(rms(channelOf(PulseRecorder::record(*pulse_, "null.monitor", 1500ms), 0)), 1e-4);
}

TEST_F(StudentAudio, MovedToAnotherSinkTheSoundGoesOnThereAfterOneRebuild) {
    startStudent();
    auto teacher = teach({"--audio", "tone:1000"}, 20);
    auto stream = studentStream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(moveSinkInput(*pulse_, stream->index, "null2"));
    ASSERT_TRUE(waitForDiag(kRebuildLine));
    EXPECT_TRUE(hearsTone("null2.monitor", 1000));
    EXPECT_EQ(diagCount(kRebuildLine), 1);
}

TEST_F(StudentAudio, WhenTheSoundServerComesBackSoDoesTheSound) {
    startStudent();
    auto teacher = teach({"--audio", "tone:1000"}, 25);
    ASSERT_TRUE(studentStream());
    pulse_->kill();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(pulse_->start());
    ASSERT_TRUE(studentStream(10s)) << "the student did not come back to the server:\n" << diagLog();
    EXPECT_TRUE(hearsTone("null.monitor", 1000));
    EXPECT_FALSE(student_->waitForExit(0ms).has_value()) << "the student ended";
}

} // namespace
