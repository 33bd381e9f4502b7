// A relay student between the teacher tool and three headless students, all real processes on
// loopback: the relay dials its students, takes the teacher as its upstream and re-serves the stream.
#include "support/ChildProcess.hpp"
#include "support/Ports.hpp"
#include "support/SnapshotColour.hpp"
#include "support/StudentLog.hpp"
#include "support/TempDir.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using tevorin::test_support::ChildProcess;
using tevorin::test_support::freePort;
using tevorin::test_support::TempDir;

namespace {

// Three headless students, plus one relay that dials all of them and serves the teacher's stream
// on relayPort_.
class RelayedClass : public ::testing::Test {
protected:
    static constexpr int kStudents = 3;

    void SetUp() override {
        std::string downstream;
        for (int i = 0; i < kStudents; ++i) {
            ports_.push_back(freePort());
            students_.push_back(
                start("s" + std::to_string(i), {"--port", std::to_string(ports_.back()), "--snapshot", snapshot(i)}));
            downstream += (i == 0 ? "" : ",") + std::string("127.0.0.1:") + std::to_string(ports_.back());
        }
        // Every student must be listening before the relay starts, so the relay's dials find them.
        for (auto& student : students_)
            ASSERT_TRUE(student->waitForLine("正在監聽", 20s));
        relayPort_ = freePort();
        relay_ = start("relay", {"--relay", "--port", std::to_string(relayPort_), "--relay-downstream", downstream});
        ASSERT_TRUE(relay_->waitForLine("RelayEngine 已啟動", 20s));
        // Each student registers by its own greeting or by answering the relay's, whichever comes first.
        int registered = 0;
        // One 20 s deadline covers all registrations. Each readLine waits only for the time left,
        // and a missing line ends the loop early.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (registered < kStudents && std::chrono::steady_clock::now() < deadline) {
            auto line = relay_->readLine(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!line) break;
            // Either log line counts once per student. Exactly kStudents are required.
            if (line->find("RelayEngine 下游節點已註冊") != std::string::npos ||
                line->find("RelayEngine 出站下游連線已就緒") != std::string::npos) {
                ++registered;
            }
        }
        ASSERT_EQ(registered, kStudents);
    }

    std::unique_ptr<ChildProcess> start(const std::string& name, std::vector<std::string> arguments) {
        const std::string home = dir_.file(name);
        // Prepends the student binary and its headless flags. HOME and the XDG directories are
        // private per name inside the temp dir, so no two processes share config or state.
        arguments.insert(arguments.begin(), {TEVORIN_STUDENT_BINARY, "--headless", "--student-name", name});
        return std::make_unique<ChildProcess>(
            arguments, std::vector<std::string>{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                                "XDG_STATE_HOME=" + home + "/state", "TEVORIN_FORBID_POWER=1"});
    }

    // Where student i writes its picture; snapshotShows polls this file for a colour.
    std::string snapshot(int i) const { return dir_.file("snapshot" + std::to_string(i) + ".png"); }
    std::string relay() const { return "127.0.0.1:" + std::to_string(relayPort_); }

    bool snapshotShows(int i, std::array<int, 3> rgb, std::chrono::milliseconds timeout) const {
        return tevorin::test_support::snapshotShowsColour(snapshot(i), rgb, timeout);
    }

    TempDir dir_;
    std::vector<std::uint16_t> ports_;
    std::vector<std::unique_ptr<ChildProcess>> students_;
    std::uint16_t relayPort_ = 0;
    std::unique_ptr<ChildProcess> relay_;
};

TEST_F(RelayedClass, TheTeachersColourReachesEveryStudentAndTheRelayReports) {
    // The teacher streams a 320x240 frame of solid 3366CC to the relay for 7 s.
    auto stream =
        std::make_unique<ChildProcess>(std::vector<std::string>{TEVORIN_TEACHER_BINARY, "--size", "320x240", "--color",
                                                                "3366CC", "--duration", "7", "stream", relay()},
                                       std::vector<std::string>{});
    for (int i = 0; i < kStudents; ++i)
        EXPECT_TRUE(snapshotShows(i, {0x33, 0x66, 0xCC}, 15s)) << "student " << i;
    std::vector<boost::json::object> telemetry;
    boost::json::object report;
    // Reads the teacher's JSON lines until none arrives for 30 s. It keeps every telemetry object
    // and the last line that carries "frames".
    while (auto line = stream->readLine(30s)) {
        auto value = boost::json::parse(*line).as_object();
        if (value.contains("relayTelemetry")) telemetry.push_back(value.at("relayTelemetry").as_object());
        if (value.contains("frames")) report = value;
    }
    EXPECT_EQ(stream->waitForExit(5s), 0);
    // The teacher must have registered as the relay's upstream.
    EXPECT_TRUE(relay_->waitForLine("RelayEngine 上游教師已註冊：Teacher", 1s));
    // Every 2 s over a 7 s stream.
    ASSERT_GE(telemetry.size(), 2U);
    const auto& last = telemetry.back();
    EXPECT_EQ(last.at("downstreamCount").as_int64(), kStudents);
    EXPECT_TRUE(last.at("upstreamConnected").as_bool());
    // Forwarded frames must be more than half of the frames sent and no more than were sent: if
    // 210 were sent, 106 to 210 pass.
    const auto forwarded = last.at("forwardedVideoFrames").to_number<std::int64_t>();
    const auto sent = report.at("frames").as_int64();
    EXPECT_GT(forwarded, sent / 2) << "the relay forwarded too few of the teacher's frames";
    EXPECT_LE(forwarded, sent);
}

TEST_F(RelayedClass, AStudentWhoJoinsLateGetsAPictureFromTheCacheAtOnce) {
    // Keyframes 20 s apart: a picture within seconds can only come from the relay's cache.
    auto stream = std::make_unique<ChildProcess>(std::vector<std::string>{TEVORIN_TEACHER_BINARY, "--size", "320x240",
                                                                          "--color", "33CC66", "--gop", "600",
                                                                          "--duration", "8", "stream", relay()},
                                                 std::vector<std::string>{});
    // The first student shows the colour before the late one joins, so the relay has already
    // received the only keyframe.
    ASSERT_TRUE(snapshotShows(0, {0x33, 0xCC, 0x66}, 15s));
    const std::string late = dir_.file("late.png");
    auto student = start("late", {"--port", std::to_string(freePort()), "--upstream", relay(), "--snapshot", late});
    const bool shown = tevorin::test_support::snapshotShowsColour(late, {0x33, 0xCC, 0x66}, 5s);
    EXPECT_TRUE(shown) << "the late student saw nothing within 5 s";
    // Keeps the last telemetry value, which is the relay's running count at the end of the stream.
    std::int64_t served = 0;
    boost::json::object report;
    while (auto line = stream->readLine(30s)) {
        auto value = boost::json::parse(*line).as_object();
        if (value.contains("relayTelemetry")) {
            served = value.at("relayTelemetry").as_object().at("cachedIDRsServed").to_number<std::int64_t>();
        }
        if (value.contains("frames")) report = value;
    }
    EXPECT_EQ(stream->waitForExit(5s), 0);
    EXPECT_GE(served, 1) << "the relay served no cached keyframe";
    // The teacher sent one keyframe in 8 s, so the late student's picture came from the relay's
    // cache.
    EXPECT_EQ(report.at("keyframes").as_int64(), 1) << "the teacher had to send another keyframe";
}

TEST_F(RelayedClass, ALockGoesThroughTheRelayToEveryStudent) {
    // The students' lock states come back through the relay: headless, nothing could lock.
    auto [status, out] = ChildProcess::run({TEVORIN_TEACHER_BINARY, "send", "--greet", relay(), "lock"}, {}, 20s);
    // Exit 4 is expected here. The output must contain the headless reply fragment from a sender
    // whose ID starts "sim-s", and every student must log the lock.
    EXPECT_EQ(status, 4) << out;
    EXPECT_NE(out.find(R"("reason":"headless","guarded":false},"senderID":"sim-s)"), std::string::npos) << out;
    for (auto& student : students_)
        EXPECT_TRUE(student->waitForLine("收到鎖定指令", 10s));
}

TEST_F(RelayedClass, ARelayPointedAtItselfRefusesTheLoop) {
    // Assigns the relay its own address as downstream. The command itself succeeds, and the relay
    // logs the refusal with its own listening port.
    auto [status, out] = ChildProcess::run(
        {TEVORIN_TEACHER_BINARY, "relay-assign", relay(), "self@127.0.0.1:" + std::to_string(relayPort_)}, {}, 20s);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(relay_->waitForLine("RelayEngine 拒絕環路自連（本機監聽埠=" + std::to_string(relayPort_) + "）", 10s));
}

// Width of a PNG from its header: a primary picture is twice as wide as a secondary one.
std::uint32_t pngWidth(const std::string& path) {
    // Reads 24 bytes: the PNG signature, the IHDR length and type, then the big-endian width at
    // bytes 16–19. Bytes 00 00 02 80 give 640. A shorter file gives 0.
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    return (std::uint32_t{header[16]} << 24) | (std::uint32_t{header[17]} << 16) | (std::uint32_t{header[18]} << 8) |
           header[19];
}

TEST_F(RelayedClass, AStudentThatStopsReadingMovesToTheSecondaryTierAlone) {
    // Joins the stalled student directly to the relay and waits for it to register before stopping
    // it.
    auto stalled = start("stalled", {"--port", std::to_string(freePort()), "--upstream", relay()});
    ASSERT_TRUE(relay_->waitForLine("RelayEngine 下游節點已註冊：stalled", 20s));
    stalled->signal(SIGSTOP); // its socket is never read again
    // The socket buffers fill first; after that each keyframe to the stalled student is a congestion
    // event (it gets nothing else), so keyframes come often.
    auto stream = std::make_unique<ChildProcess>(
        std::vector<std::string>{TEVORIN_TEACHER_BINARY, "--size", "640x360", "--pattern", "detailed", "--bitrate",
                                 "8000000", "--gop", "10", "--tier", "both", "--duration", "25", "stream", relay()},
        std::vector<std::string>{});
    // Up to 45 s for the relay to log the switch of the stalled peer to the secondary tier.
    EXPECT_TRUE(relay_->waitForLine("RelayEngine 下游擁塞自動切換 StreamTier=secondary（peer=sim-stalled）", 45s));
    std::vector<std::string> moved;
    // Collects any further switch lines until the log is quiet for 3 s; there must be none.
    while (auto line = relay_->readLine(3s)) {
        if (line->find("下游擁塞自動切換") != std::string::npos) moved.push_back(*line);
    }
    EXPECT_TRUE(moved.empty()) << "another student was moved: " << moved.front();
    EXPECT_EQ(stream->waitForExit(45s), 0);
    // Each original student's picture must still be 640 wide, the full width of the primary tier.
    for (int i = 0; i < kStudents; ++i)
        EXPECT_EQ(pngWidth(snapshot(i)), 640U) << "student " << i << " is not on the primary tier";
    // Resumes the stopped process so it is no longer stopped when the fixture ends.
    stalled->signal(SIGCONT);
}

TEST_F(RelayedClass, AStudentClaimingToBeTheTeacherIsRefusedAndTheClassGoesOn) {
    auto stream =
        std::make_unique<ChildProcess>(std::vector<std::string>{TEVORIN_TEACHER_BINARY, "--size", "320x240", "--color",
                                                                "3366CC", "--duration", "6", "stream", relay()},
                                       std::vector<std::string>{});
    // The real teacher registers first, so the later claim meets an upstream that is already
    // taken.
    ASSERT_TRUE(relay_->waitForLine("RelayEngine 上游教師已註冊：Teacher", 20s));
    ChildProcess::run(
        {TEVORIN_TEACHER_BINARY, "--id", "intruder", "--name", "Mallory", "send", "--greet", relay(), "lock"}, {}, 20s);
    // The relay logs a refusal naming the claimed sender; the teacher's stream must still end with
    // exit 0.
    EXPECT_TRUE(relay_->waitForLine("RelayEngine 拒絕教師宣告（sender=Mallory）", 10s));
    EXPECT_EQ(stream->waitForExit(30s), 0) << "the teacher's own link was disturbed";
    for (int i = 0; i < kStudents; ++i)
        EXPECT_TRUE(snapshotShows(i, {0x33, 0x66, 0xCC}, 5s)) << "student " << i;
    // Commands keep their order through the relay: an unlock seen with no lock before it proves the
    // intruder's lock never went down.
    auto [status, out] = ChildProcess::run({TEVORIN_TEACHER_BINARY, "send", "--greet", relay(), "unlock"}, {}, 20s);
    EXPECT_EQ(status, 0) << out;
    for (auto& student : students_) {
        // readUntilUnlock reports whether an unlock arrived and whether a lock was seen before it.
        const auto seen = tevorin::test_support::readUntilUnlock(*student, 10s);
        EXPECT_TRUE(seen.unlocked);
        EXPECT_FALSE(seen.lockedBefore) << "the intruder's lock reached a student";
    }
}

TEST_F(RelayedClass, TwoRelaysPointedAtEachOtherRefuseTheLoopAndKeepServing) {
    const auto otherPort = freePort();
    // The second relay's downstream is the first relay, so the first refuses it as a loop.
    auto other = start("relay2", {"--relay", "--port", std::to_string(otherPort), "--relay-downstream", relay()});
    ASSERT_TRUE(other->waitForLine("RelayEngine 已啟動", 20s));
    EXPECT_TRUE(relay_->waitForLine("RelayEngine 拒絕環路連線（節點角色=relay sender=relay2）", 20s));
    auto [assigned, assignOut] = ChildProcess::run(
        {TEVORIN_TEACHER_BINARY, "relay-assign", relay(), "relay2@127.0.0.1:" + std::to_string(otherPort)}, {}, 20s);
    EXPECT_EQ(assigned, 0) << assignOut;
    EXPECT_TRUE(other->waitForLine("RelayEngine 拒絕環路連線（節點角色=relay sender=relay）", 20s));
    // After both refusals a lock still reaches every student through the first relay.
    auto [status, out] = ChildProcess::run({TEVORIN_TEACHER_BINARY, "send", "--greet", relay(), "lock"}, {}, 20s);
    EXPECT_EQ(status, 4) << out; // headless students: nothing to lock
    for (auto& student : students_)
        EXPECT_TRUE(student->waitForLine("收到鎖定指令", 10s));
}

} // namespace
