// A teacher tool streaming to a real student process, observed through the student's snapshot file.
#include "support/ChildProcess.hpp"
#include "support/PngRead.hpp"
#include "support/Ports.hpp"
#include "support/TempDir.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using tevorin::test_support::ChildProcess;
using tevorin::test_support::readPng;
using tevorin::test_support::RgbaPicture;
using tevorin::test_support::TempDir;

namespace {

using tevorin::test_support::freePort;

// Each test gets its own temp dir, free port and headless student, started in the constructor.
// Members are built in declaration order, so dir_ and port_ exist before the body uses them. A
// constructor cannot use ASSERT, so readiness is kept in started_, and every test asserts it
// first.
class BroadcastVideo : public ::testing::Test {
protected:
    BroadcastVideo() : port_(freePort()) {
        // HOME and the XDG config and state paths point into the test's temp dir, so the student
        // reads and writes no settings outside it.
        student_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{TEVORIN_STUDENT_BINARY, "--headless", "--student-name", "Viewer", "--port",
                                     std::to_string(port_), "--snapshot", snapshotPath()},
            std::vector<std::string>{"HOME=" + dir_.file("home"), "XDG_CONFIG_HOME=" + dir_.file("config"),
                                     "XDG_STATE_HOME=" + dir_.file("state"), "TEVORIN_FORBID_POWER=1"});
        // Waits up to 15 s for the student's ready line; on timeout started_ stays false.
        started_ = student_->waitForLine("正在監聽", 15s);
    }
    std::string snapshotPath() const { return dir_.file("snapshot.png"); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Runs the teacher's stream in the background of the test.
    std::unique_ptr<ChildProcess> stream(std::vector<std::string> options) {
        std::vector<std::string> argv{TEVORIN_TEACHER_BINARY};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("stream");
        argv.push_back(address());
        return std::make_unique<ChildProcess>(argv, std::vector<std::string>{});
    }

    // Polls the snapshot until `accept` holds or the deadline passes.
    template <class Accept>
    std::optional<RgbaPicture> waitForSnapshot(std::chrono::milliseconds timeout, Accept accept) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::optional<RgbaPicture> last;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto picture = readPng(snapshotPath())) {
                last = picture;
                if (accept(*picture)) return picture;
            }
            std::this_thread::sleep_for(50ms);
        }
        return last;
    }

    // Each channel is compared separately: (51,102,204) against (60,100,210) differs by 9, 2 and
    // 6, all within 12, so true; a red of 64 differs by 13, so false.
    static bool near(const std::array<int, 3>& a, const std::array<int, 3>& b, int tolerance = 12) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (std::abs(a[i] - b[i]) > tolerance) return false;
        }
        return true;
    }

    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> student_;
    bool started_ = false;
};

TEST_F(BroadcastVideo, SolidColourReachesTheSnapshotWithinThreeSeconds) {
    ASSERT_TRUE(started_);
    const auto start = std::chrono::steady_clock::now();
    auto teacher = stream({"--duration", "5", "--size", "320x240", "--color", "3366CC"});
    auto picture = waitForSnapshot(3s, [](const RgbaPicture& p) { return p.width == 320; });
    ASSERT_TRUE(picture) << "no snapshot within 3 s";
    // The wait hands back a non-matching picture at its deadline, so only the elapsed time proves
    // that a 320-wide frame arrived within 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(picture->height, 240);
    // Samples the centre of the 320x240 frame; on failure the three channels are printed.
    EXPECT_TRUE(near(picture->rgbAt(160, 120), {0x33, 0x66, 0xCC}))
        << picture->rgbAt(160, 120)[0] << "," << picture->rgbAt(160, 120)[1] << "," << picture->rgbAt(160, 120)[2];
    EXPECT_TRUE(student_->waitForLine("單播高清畫面接收已啟動", 5s));
}

TEST_F(BroadcastVideo, MissingKeyframeIsRequestedAndAResizeTakesTheNewSize) {
    ASSERT_TRUE(started_);
    // Predicted frames first: the student drops them and asks for a keyframe, which the teacher sends.
    auto teacher = stream({"--duration", "4", "--size", "320x240", "--gop", "1000", "--color", "CC3333",
                           "--drop-first-keyframe", "--resize-at", "2", "160x120"});
    auto first = waitForSnapshot(6s, [](const RgbaPicture& p) { return p.width == 320; });
    ASSERT_TRUE(first) << "the keyframe request was not answered";
    // This wait has its own 6 s, counted from when the full-size snapshot was seen; the teacher
    // resizes 2 s into the stream.
    auto resized = waitForSnapshot(6s, [](const RgbaPicture& p) { return p.width == 160; });
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width, 160);
    EXPECT_EQ(resized->height, 120);
    EXPECT_TRUE(near(resized->rgbAt(80, 60), {0xCC, 0x33, 0x33}));
    ASSERT_TRUE(teacher->waitForLine("keyframeRequests", 10s));
    // The report is the last line the teacher printed, and the count must not be 0.
    // "keyframeRequests":2 passes, and so does :10, because the searched text needs a 0 right
    // after the colon.
    const auto& report = teacher->seen().back();
    EXPECT_EQ(report.find("\"keyframeRequests\":0"), std::string::npos) << report;
}

TEST_F(BroadcastVideo, TierTaggedFramesSwitchTheTierOnceAndJpegPicturesShow) {
    ASSERT_TRUE(started_);
    auto tiered = stream({"--duration", "1", "--size", "64x48", "--tier", "secondary"});
    EXPECT_TRUE(student_->waitForLine("學生端串流層級切換 StreamTier=secondary", 5s));
    EXPECT_EQ(tiered->waitForExit(10s), 0) << "a normal run that closed its own link is no failure";
    // The first link's end is awaited before the JPEG stream starts, so the second stream comes
    // over a new link.
    ASSERT_TRUE(student_->waitForLine("教師連線已中斷", 5s));
    auto jpeg = stream({"--duration", "2", "--size", "96x64", "--jpeg", "--color", "33CC66"});
    auto picture = waitForSnapshot(5s, [](const RgbaPicture& p) { return p.width == 96; });
    ASSERT_TRUE(picture);
    EXPECT_TRUE(near(picture->rgbAt(48, 32), {0x33, 0xCC, 0x66}));
    // Counts tier lines across both streams, so the untagged JPEG stream must add none.
    int tierLines = 0;
    for (const auto& line : student_->seen())
        tierLines += line.find("StreamTier=") != std::string::npos ? 1 : 0;
    EXPECT_EQ(tierLines, 1) << "one line per change, none while the tier stays";
}

} // namespace
