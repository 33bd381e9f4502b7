// Multicast between hosts: a teacher and students, each a network namespace on one bridge, with
// real student processes and the teacher tool. Skipped where namespaces cannot be made.
#include "multicast/ChunkConstants.hpp"
#include "multicast/MulticastTransport.hpp"
#include "support/ChildProcess.hpp"
#include "support/Classmate.hpp"
#include "support/NetnsLab.hpp"
#include "support/PrivatePulseServer.hpp"
#include "support/PulseRecorder.hpp"
#include "support/SnapshotColour.hpp"
#include "support/SnapshotWatch.hpp"
#include "support/TempDir.hpp"
#include "support/ToneAnalysis.hpp"
#include "unit/video/JpegFixture.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace tevorin::test_support;
using tevorin::multicast::kAudioPort;
using tevorin::multicast::kVideoPort;

namespace {

class MulticastLab : public ::testing::Test {
protected:
    static constexpr int kStudents = 3;
    // Student 2's host plays a classmate's laptop on the segment.
    static constexpr int kClassmate = 2;

    void SetUp() override {
        if (const auto& reason = NetnsLab::unavailableReason()) GTEST_SKIP() << "no network namespaces: " << *reason;
        std::string error;
        auto lab = NetnsLab::create(kStudents, error);
        ASSERT_TRUE(lab) << error;
        lab_.emplace(std::move(*lab));
    }

    void startStudents(int count = kStudents, const std::vector<std::string>& options = {},
                       const std::vector<std::string>& env = {}) {
        for (int i = 0; i < count; ++i) {
            const std::string home = dir_.file("s" + std::to_string(i));
            std::vector<std::string> argv{TEVORIN_STUDENT_BINARY,  "--headless", "--student-name",
                                          "s" + std::to_string(i), "--snapshot", snapshot(i)};
            argv.insert(argv.end(), options.begin(), options.end());
            std::vector<std::string> environment{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                                 "XDG_STATE_HOME=" + home + "/state", "TEVORIN_FORBID_POWER=1"};
            environment.insert(environment.end(), env.begin(), env.end());
            students_.push_back(
                std::make_unique<ChildProcess>(lab_->exec(lab_->studentNamespace(i), argv), environment));
        }
        for (auto& student : students_)
            ASSERT_TRUE(student->waitForLine("正在監聽", 20s));
    }

    std::string snapshot(int i) const { return dir_.file("snapshot" + std::to_string(i) + ".png"); }
    std::string student(int i) const { return lab_->studentAddress(i) + ":4477"; }

    std::unique_ptr<ChildProcess> teacher(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TEVORIN_TEACHER_BINARY);
        return std::make_unique<ChildProcess>(lab_->exec(lab_->teacherNamespace(), arguments),
                                              std::vector<std::string>{});
    }

    bool snapshotShows(int i, std::array<int, 3> rgb, std::chrono::milliseconds timeout) const {
        return tevorin::test_support::snapshotShowsColour(snapshot(i), rgb, timeout);
    }

    static boost::json::object lastJson(const std::string& output) {
        std::istringstream lines(output);
        std::string line, last;
        while (std::getline(lines, line))
            if (line.starts_with("{")) last = line;
        return last.empty() ? boost::json::object{} : boost::json::parse(last).as_object();
    }

    static std::string readAll(ChildProcess& process, std::chrono::milliseconds timeout) {
        std::string output;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto line = process.readLine(
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
            output += *line + "\n";
        return output;
    }

    // The teacher's side of a class with a PIN: its colour to student 0 over multicast for a minute.
    std::vector<std::string> pinnedStream(std::vector<std::string> options = {}) const {
        options.insert(options.begin(),
                       {"--classroom-pin", kPin, "--size", "320x240", "--color", "3366CC", "--duration", "60"});
        options.insert(options.end(), {"stream", "--multicast", student(0)});
        return options;
    }

    std::unique_ptr<GroupTap> overhear(std::uint16_t port) const {
        return std::make_unique<GroupTap>(lab_->studentNamespace(kClassmate), lab_->studentAddress(kClassmate), port,
                                          lab_->teacherAddress());
    }
    GroupSender classmate(std::uint16_t port) const { return GroupSender(lab_->studentNamespace(kClassmate), port); }

    // The most memory the process has held at once, in bytes.
    static std::uint64_t peakMemory(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
        return 0;
    }

    // A counter of the host a process runs on (its network namespace), such as ("Ip:", "InReceives").
    static std::uint64_t hostCounter(pid_t pid, const std::string& group, const std::string& name) {
        std::ifstream snmp("/proc/" + std::to_string(pid) + "/net/snmp");
        for (std::string names, values; std::getline(snmp, names) && std::getline(snmp, values);) {
            std::istringstream n(names), v(values);
            for (std::string key, value; n >> key && v >> value;)
                if (key == name && names.starts_with(group)) return std::stoull(value);
        }
        return 0;
    }

    static constexpr const char* kPin = "482913";
    static constexpr std::array<int, 3> kTeacherColour{0x33, 0x66, 0xCC};
    // The snapshot is written at most once a second; the rest is slack for a loaded machine.
    static constexpr auto kLongestFreeze = 2500ms;

    TempDir dir_;
    std::optional<NetnsLab> lab_;
    std::vector<std::unique_ptr<ChildProcess>> students_;
};

TEST_F(MulticastLab, AColourStreamedWithLossShowsOnEveryStudent) {
    startStudents();
    auto stream = teacher({"--size", "320x240", "--color", "3366CC", "--loss", "2", "--seed", "7", "--duration", "8",
                           "stream", "--multicast", student(0), student(1), student(2)});
    for (int i = 0; i < kStudents; ++i)
        EXPECT_TRUE(snapshotShows(i, {0x33, 0x66, 0xCC}, 15s)) << "student " << i;
    const auto report = lastJson(readAll(*stream, 60s));
    EXPECT_EQ(stream->waitForExit(5s), 0);
    ASSERT_TRUE(report.contains("datagramsDropped"));
    EXPECT_EQ(report.at("students").as_int64(), kStudents);
    EXPECT_GT(report.at("datagramsDropped").as_int64(), 0);
    for (auto& s : students_)
        EXPECT_TRUE(s->waitForLine("組播畫面與音訊接收已啟動（239.255.42.99:7100）", 1s));
}

TEST_F(MulticastLab, ParityRepairsOneLossPerGroupAtThePredictedRate) {
    // The sender and a receiver of our own, in the teacher's and a student's namespace.
    class InlineExecutor final : public tevorin::platform::Executor {
    public:
        void post(tevorin::platform::Task task) override { task(); }
    };
    constexpr double kLoss = 0.02;
    constexpr int kMessages = 1000;
    constexpr std::size_t kSize = 20'000; // 15 chunks: groups of 8 and 7, each with its parity
    const std::uint16_t port = 7150;
    auto random = std::make_shared<std::mt19937>(11);
    using tevorin::multicast::MulticastTransport;
    auto sender = MulticastTransport::create({nullptr, nullptr, std::make_shared<InlineExecutor>(), {}, [random](auto) {
                                                  return std::uniform_real_distribution<double>(0, 1)(*random) >= kLoss;
                                              }});
    auto receiver = MulticastTransport::create({nullptr, nullptr, nullptr, {}, {}});
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<int, tevorin::util::Bytes> delivered;
    NetnsLab::runIn(lab_->studentNamespace(0), [&] {
        receiver->startReceiver(port, std::nullopt, [&](tevorin::util::Bytes message) {
            std::lock_guard lock(mutex);
            delivered[message[5] | (message[6] << 8)] = std::move(message);
            arrived.notify_all();
        });
        return 0;
    });
    ASSERT_TRUE(receiver->isRunning());
    NetnsLab::runIn(lab_->teacherNamespace(), [&] {
        sender->startSender(port);
        return 0;
    });
    const auto message = [](int index) {
        tevorin::util::Bytes bytes(kSize);
        for (std::size_t i = 0; i < kSize; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(index));
        std::copy_n("FZHV", 4, bytes.begin());
        bytes[4] = 1;
        bytes[5] = static_cast<std::uint8_t>(index & 0xFF);
        bytes[6] = static_cast<std::uint8_t>(index >> 8);
        return bytes;
    };
    for (int i = 0; i < kMessages; ++i) {
        sender->send(message(i));
        std::this_thread::sleep_for(1ms); // a frame rate the socket buffers take without loss
    }
    {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, 3s, [&] { return delivered.size() == kMessages; });
    }
    receiver->stop();
    sender->stop();

    // A group of g chunks and its parity survives at most one loss among its g + 1 datagrams.
    const auto groupSurvives = [](int g) {
        return std::pow(1 - kLoss, g + 1) + (g + 1) * kLoss * std::pow(1 - kLoss, g);
    };
    const double predicted = groupSurvives(8) * groupSurvives(7);
    const double withoutParity = std::pow(1 - kLoss, 15);
    std::lock_guard lock(mutex);
    const double share = static_cast<double>(delivered.size()) / kMessages;
    EXPECT_NEAR(share, predicted, 0.025) << "without parity it would be " << withoutParity;
    for (const auto& [index, bytes] : delivered)
        ASSERT_EQ(bytes, message(index)) << "message " << index << " was rebuilt wrongly";
    const auto stats = sender->senderStats();
    EXPECT_NEAR(static_cast<double>(stats.datagramsGated) /
                    static_cast<double>(stats.datagramsGated + stats.datagramsSent),
                kLoss, 0.005);
}

TEST_F(MulticastLab, ProbeReportsCountWhatWasSent) {
    startStudents();
    auto probe =
        teacher({"--rate", "200", "--duration", "6", "--loss", "5", "--seed", "3", "probe", student(0), student(1)});
    const auto output = readAll(*probe, 40s);
    ASSERT_EQ(probe->waitForExit(5s), 0) << output;
    std::map<std::string, std::vector<boost::json::object>> reports;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        auto value = boost::json::parse(line).as_object();
        if (value.contains("student")) reports[std::string(value.at("student").as_string())].push_back(value);
    }
    const auto summary = lastJson(output);
    const auto sent = summary.at("datagramsSent").as_int64();
    // A probe the teacher's send queue refused (a busy machine) is a gap its students count too.
    const auto dropped = summary.at("datagramsDropped").as_int64() + summary.at("refused").as_int64();
    EXPECT_NEAR(static_cast<double>(sent), 200 * 6 * 0.95, 200 * 6 * 0.02);
    ASSERT_EQ(reports.size(), 2U) << output;
    for (auto& [name, list] : reports) {
        ASSERT_GE(list.size(), 2U) << name;
        std::int64_t packets = 0;
        for (const auto& report : list)
            packets += report.at("packets").as_int64();
        EXPECT_EQ(packets, sent) << name;
        // A report's rate is its packets over its 5 s window.
        const auto first = list[0];
        const double rate = static_cast<double>(first.at("packets").as_int64()) * 1472 * 8 / 5 / 1e6;
        EXPECT_NEAR(first.at("mbps").to_number<double>(), rate, rate * 0.05 + 0.01) << name;
        EXPECT_GT(first.at("packets").as_int64(), 700) << name;
        EXPECT_NEAR(list.back().at("lossPercent").to_number<double>(),
                    100.0 * static_cast<double>(dropped) / static_cast<double>(sent + dropped), 0.6)
            << name;
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(
            students_[static_cast<std::size_t>(i)]->waitForLine("組播探測統計已啟動（239.255.42.99:7000）", 1s));
        EXPECT_TRUE(students_[static_cast<std::size_t>(i)]->waitForLine("組播探測統計已停止", 1s));
    }
}

TEST_F(MulticastLab, AGarbageFloodOnTheVideoPortDoesNotStopThePicture) {
    startStudents();
    auto stream =
        teacher({"--size", "320x240", "--color", "3366CC", "--duration", "40", "stream", "--multicast", student(0)});
    ASSERT_TRUE(snapshotShows(0, {0x33, 0x66, 0xCC}, 15s));

    // A curious student on the same segment sends random datagrams to the group's video port.
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> sent{0};
    GroupSender classmate(lab_->studentNamespace(kClassmate), kVideoPort);
    std::thread flood([&] {
        // Batches of random datagrams of random lengths, handed to the kernel a batch per call.
        constexpr std::size_t kBatch = 250;
        std::mt19937 random(5);
        std::vector<tevorin::util::Bytes> junk(kBatch);
        for (auto& datagram : junk) {
            datagram.resize(1 + random() % 1400);
            for (auto& byte : datagram)
                byte = static_cast<std::uint8_t>(random());
        }
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t batch = 0; flooding; ++batch) {
            sent += classmate.sendAll(junk);
            std::this_thread::sleep_until(start + (batch + 1) * 2500us); // 100,000 a second
        }
    });
    const auto floodStart = std::chrono::steady_clock::now();
    // The picture must come back while the flood runs, after it has been at it for a while.
    while (sent < 100'000 && std::chrono::steady_clock::now() - floodStart < 10s)
        std::this_thread::sleep_for(10ms);
    std::filesystem::remove(snapshot(0));
    const bool shown = snapshotShows(0, {0x33, 0x66, 0xCC}, 8s);
    flooding = false;
    flood.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    const double rate = static_cast<double>(sent.load()) / seconds;
    EXPECT_TRUE(shown) << "the picture stopped under a flood of " << rate << " datagrams a second";
    EXPECT_GE(sent.load(), 100'000U) << "the flood was too thin to prove anything (" << rate << " a second)";
    EXPECT_FALSE(stream->waitForExit(0ms)) << "the teacher's stream ended early";
}

// A classmate on the segment reads one of the teacher's chunks and sends a one-chunk message whose ID
// is the teacher's plus 3,000: a receiver that took it would count the teacher's next 3,000 messages
// as stale and freeze the picture for about 100 s. The receiver takes the teacher's datagrams only.
TEST_F(MulticastLab, AClassmatesForgedMessageIDNeitherFreezesNorReplacesThePicture) {
    startStudents();
    auto stream =
        teacher({"--size", "320x240", "--color", "3366CC", "--duration", "40", "stream", "--multicast", student(0)});
    ASSERT_TRUE(snapshotShows(0, {0x33, 0x66, 0xCC}, 15s));

    // The classmate joins the group and learns the teacher's current message ID.
    GroupTap tap(lab_->studentNamespace(kClassmate), lab_->studentAddress(kClassmate), kVideoPort,
                 lab_->teacherAddress());
    const auto teacherID = tap.newestMessageID(5s);
    ASSERT_TRUE(teacherID) << "the classmate heard no chunk of the teacher's";

    // One chunk of one, ID + 3000, then again every 100 ms for two seconds; to the group, which the
    // student joined for the teacher's address alone, and straight to the student's port, which the
    // join cannot close.
    GroupSender classmate(lab_->studentNamespace(kClassmate), kVideoPort);
    const std::string studentAddress = lab_->studentAddress(0);
    GroupSender direct(lab_->studentNamespace(kClassmate), kVideoPort, studentAddress.c_str());
    for (std::uint32_t i = 0; i < 20; ++i) {
        classmate.send(forgeChunk(*teacherID + 3000 + i * 10, 0, 1, tevorin::util::Bytes(1000, 0xD8)));
        direct.send(forgeChunk(*teacherID + 3001 + i * 10, 0, 1, tevorin::util::Bytes(1000, 0xD8)));
        std::this_thread::sleep_for(100ms);
    }
    // The teacher's pictures keep coming: the snapshot is written anew, and in the teacher's colour.
    std::filesystem::remove(snapshot(0));
    EXPECT_TRUE(snapshotShows(0, {0x33, 0x66, 0xCC}, 5s)) << "the teacher's picture froze";
    // The student's diagnostics say so, with the count and the last sender.
    const auto diag = dir_.file("s0") + "/state/tevorin/Tevorin-diag.log";
    const std::string told = "組播資料來自非教師位址，已丟棄（最近一個來自 " + lab_->studentAddress(kClassmate);
    bool logged = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 5s; !logged; std::this_thread::sleep_for(100ms)) {
        std::ifstream in(diag);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        logged = text.find(told) != std::string::npos;
        if (std::chrono::steady_clock::now() > deadline) break;
    }
    EXPECT_TRUE(logged) << "the dropped datagrams were not told";
    EXPECT_FALSE(stream->waitForExit(0ms)) << "the teacher's stream ended early";
}

TEST_F(MulticastLab, StreamStopAndTheLastTeachersLossEndReception) {
    startStudents();
    // Only student 0 is told by this teacher; the stream itself reaches every host on the segment.
    auto stream =
        teacher({"--size", "320x240", "--color", "3366CC", "--duration", "40", "stream", "--multicast", student(0)});
    ASSERT_TRUE(snapshotShows(0, {0x33, 0x66, 0xCC}, 15s));

    // Student 1 joins on a link that ends at once: its last teacher is gone, so it stops listening.
    EXPECT_EQ(ChildProcess::run(lab_->exec(lab_->teacherNamespace(),
                                           {TEVORIN_TEACHER_BINARY, "send", student(1), "streamStart", "multicast"}),
                                {}, 20s)
                  .first,
              0);
    ASSERT_TRUE(students_[1]->waitForLine("教師連線已中斷", 10s));
    // A snapshot may still be on its way from before the stop.
    std::this_thread::sleep_for(1500ms);
    std::filesystem::remove(snapshot(1));
    std::filesystem::remove(snapshot(0));
    EXPECT_TRUE(snapshotShows(0, {0x33, 0x66, 0xCC}, 5s)) << "the stream must still run";
    EXPECT_FALSE(std::filesystem::exists(snapshot(1))) << "student 1 still shows the stream";

    // "streamStop" over a second link ends student 0's reception while its first link stays.
    EXPECT_EQ(
        ChildProcess::run(
            lab_->exec(lab_->teacherNamespace(), {TEVORIN_TEACHER_BINARY, "send", student(0), "streamStop"}), {}, 20s)
            .first,
        0);
    std::this_thread::sleep_for(1500ms);
    std::filesystem::remove(snapshot(0));
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(std::filesystem::exists(snapshot(0))) << "student 0 still shows the stream after streamStop";
    EXPECT_FALSE(stream->waitForExit(0ms)) << "the teacher's stream ended early";
}

// A classmate sends red pictures, 60 a second: bare JPEG datagrams, one-chunk messages and short
// chunked ones with parity, each message with the ID the teacher's next one will have.
TEST_F(MulticastLab, AClassmatesPictureFloodNeverShowsAndThePictureKeepsComing) {
    startStudents(1, {"--classroom-pin", kPin});
    auto stream = teacher(pinnedStream());
    ASSERT_TRUE(snapshotShows(0, kTeacherColour, 15s));
    const auto tap = overhear(kVideoPort);
    ASSERT_TRUE(tap->newestMessageID(5s)) << "the classmate heard no chunk of the teacher's";
    auto sender = classmate(kVideoPort);
    const auto small = makeJpeg(160, 120, 0xFF, 0, 0);
    const auto large = makeJpeg(320, 240, 0xFF, 0, 0);
    ASSERT_LE(small.size(), tevorin::multicast::maxChunkPayload);
    ASSERT_GT(large.size(), tevorin::multicast::maxChunkPayload);

    SnapshotWatch watch(snapshot(0), kTeacherColour);
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    for (int frame = 0; frame < 300; ++frame) {
        std::this_thread::sleep_until(start + frame * std::chrono::microseconds(1'000'000 / 60));
        const auto next = *tap->newestMessageID(0ms) + 1;
        if (frame % 3 == 0) sent += sender.send(small);
        if (frame % 3 == 1) sent += sender.send(forgeChunk(next, 0, 1, small));
        if (frame % 3 == 2) {
            const auto datagrams = forgeMessage(next, large);
            sent += sender.sendAll(datagrams) == datagrams.size();
        }
    }
    const auto seen = watch.finish();
    EXPECT_EQ(sent, 300U) << "the classmate could not send its pictures";
    EXPECT_EQ(seen.otherColours, 0) << "a forged picture was shown: " << seen;
    EXPECT_GE(seen.pictures, 3) << seen;
    EXPECT_LE(seen.longestGap, kLongestFreeze) << "the picture froze: " << seen;
    EXPECT_FALSE(stream->waitForExit(0ms)) << "the teacher's stream ended early";
}

// Per round, one tiny parity datagram for every group start of a 4,096-chunk message with the ID of the
// teacher's next one, and the same chunk of it once more: work for every datagram, were it looked at.
TEST_F(MulticastLab, AClassmatesParityFloodDoesNotStopThePicture) {
    startStudents(1, {"--classroom-pin", kPin});
    auto stream = teacher(pinnedStream());
    ASSERT_TRUE(snapshotShows(0, kTeacherColour, 15s));
    const auto tap = overhear(kVideoPort);
    ASSERT_TRUE(tap->newestMessageID(5s)) << "the classmate heard no chunk of the teacher's";
    auto sender = classmate(kVideoPort);
    constexpr std::uint16_t kChunks = tevorin::multicast::maxReceiveChunkCount;
    std::vector<tevorin::util::Bytes> round;
    for (std::uint16_t start = 0; start + 1 < kChunks; ++start) {
        const auto length = static_cast<std::uint16_t>(std::min(8, kChunks - start));
        round.push_back(forgeParity(0, start, length, kChunks, 1, std::array<std::uint8_t, 1>{0x5A}));
    }
    round.push_back(forgeChunk(0, 0, kChunks, tevorin::util::Bytes(tevorin::multicast::maxChunkPayload, 0xA5)));

    SnapshotWatch watch(snapshot(0), kTeacherColour);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    int rounds = 0;
    for (; std::chrono::steady_clock::now() - start < 5s; ++rounds) {
        const auto next = *tap->newestMessageID(0ms) + 1;
        for (auto& datagram : round)
            overwriteBe32(datagram, 4, next);
        sent += sender.sendAll(round);
        std::this_thread::sleep_until(start + (rounds + 1) * 10ms); // 100 rounds a second, when it keeps up
    }
    const auto seen = watch.finish();
    EXPECT_GE(rounds, 50) << "the flood was too thin to prove anything: " << sent << " datagrams";
    EXPECT_EQ(seen.otherColours, 0) << seen;
    EXPECT_GE(seen.pictures, 3) << seen;
    EXPECT_LE(seen.longestGap, kLongestFreeze) << "the picture froze: " << seen;
    EXPECT_FALSE(stream->waitForExit(0ms)) << "the teacher's stream ended early";
}

// What a recording of the student's sound holds, in stretches of 8,192 frames (0.17 s): its level, in
// how many stretches the teacher's tone stands clear of everything else, and how far another pitch
// stands out of the rest where it does most.
struct Heard {
    double level = 0;
    int stretches = 0;
    int withTone = 0;
    double otherPitchDb = -1000;
};

Heard hear(const std::vector<float>& recording, double tone, double otherPitch) {
    constexpr std::size_t kStretch = 8192;
    const auto left = channelOf(recording, 0);
    Heard heard{rms(left)};
    for (std::size_t first = 0; first + kStretch <= left.size(); first += kStretch) {
        const Spectrum spectrum(std::vector<float>(left.begin() + static_cast<std::ptrdiff_t>(first),
                                                   left.begin() + static_cast<std::ptrdiff_t>(first + kStretch)),
                                recordRate);
        ++heard.stretches;
        if (std::abs(spectrum.dominantFrequency() - tone) <= 2 * spectrum.binHz() && spectrum.snrDb(tone) >= 20)
            ++heard.withTone;
        heard.otherPitchDb = std::max(heard.otherPitchDb, spectrum.snrDb(otherPitch));
    }
    return heard;
}

std::ostream& operator<<(std::ostream& out, const Heard& heard) {
    return out << "level " << heard.level << ", the tone in " << heard.withTone << " of " << heard.stretches
               << " stretches, the other pitch at most " << heard.otherPitchDb << " dB over the rest";
}

// The classmate overhears the teacher's audio stream ID and sequence, then sends (a) a mute/flush
// 2^31 - 1 ahead, which would make every later packet of the teacher's look old, and (b) full-scale
// sound at another pitch 2^30 ahead, which would take the stream over.
TEST_F(MulticastLab, AClassmatesForgedAudioNeitherSilencesNorReplacesTheTeachersTone) {
    if (!PrivatePulseServer::installed()) GTEST_FAIL() << "pulseaudio is not installed: run scripts/install-deps";
    constexpr double kTone = 440, kOtherPitch = 1500;
    PrivatePulseServer pulse;
    ASSERT_TRUE(pulse.running()) << "the test's PulseAudio server did not start";
    startStudents(1, {"--classroom-pin", kPin}, {"PULSE_SERVER=" + pulse.server()});
    auto stream = teacher(pinnedStream({"--audio", "tone:440"}));
    // A null sink that sat idle has played ahead and takes a moment to ask for sound again.
    Heard before;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         before.withTone < 6 && std::chrono::steady_clock::now() < deadline;)
        before = hear(PulseRecorder::record(pulse, "null.monitor", 1500ms), kTone, kOtherPitch);
    ASSERT_GE(before.withTone, 6) << "the teacher's tone was never heard: " << before;
    const auto tap = overhear(kAudioPort);
    auto sender = classmate(kAudioPort);
    // With a PIN the teacher tags its stream, so each packet travels as a chunk of one.
    const auto overheard = [&]() -> std::optional<std::pair<std::uint16_t, std::uint32_t>> {
        auto packet = tap->newest("FZMC", 5s);
        if (!packet || packet->size() < 12 + 16 ||
            !tevorin::util::hasMagic(tevorin::util::ByteView(*packet).subspan(12), tevorin::util::makeMagic("FZS2")))
            return std::nullopt;
        return std::pair(tevorin::util::readBe16(*packet, 12 + 4), tevorin::util::readBe32(*packet, 12 + 6));
    };
    const auto heardPacket = overheard();
    ASSERT_TRUE(heardPacket) << "the classmate heard no audio packet of the teacher's";
    const auto [streamID, sequence] = *heardPacket;

    ASSERT_TRUE(sender.send(forgeAudio(streamID, sequence + 0x7FFF'FFFFu, {})));
    const auto afterFlush = hear(PulseRecorder::record(pulse, "null.monitor", 2000ms), kTone, kOtherPitch);
    EXPECT_GE(afterFlush.withTone, afterFlush.stretches * 3 / 4) << afterFlush;
    EXPECT_GE(afterFlush.level, before.level / 2) << afterFlush << "; before: " << before;

    // 2 s of packets of 360 frames in real time, and the second after them.
    const auto latest = overheard().value_or(*heardPacket).second;
    PulseRecorder recorder(pulse, "null.monitor");
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t k = 0; k < 267; ++k) {
        std::vector<std::int16_t> stereo;
        for (std::uint32_t i = 0; i < 360; ++i) {
            const double t = static_cast<double>(k * 360 + i) / recordRate;
            const auto sample = static_cast<std::int16_t>(32767 * std::sin(2 * std::numbers::pi * kOtherPitch * t));
            stereo.insert(stereo.end(), {sample, sample});
        }
        std::this_thread::sleep_until(start + k * 7500us);
        sender.send(forgeAudio(streamID, latest + (1u << 30) + k, stereo));
    }
    std::this_thread::sleep_for(1s);
    const auto afterTakeover = hear(recorder.finish(), kTone, kOtherPitch);
    EXPECT_LT(afterTakeover.otherPitchDb, -20) << "the classmate's sound was played: " << afterTakeover;
    EXPECT_GE(afterTakeover.withTone, afterTakeover.stretches * 3 / 4) << afterTakeover;
    EXPECT_GE(afterTakeover.level, before.level / 2) << afterTakeover << "; before: " << before;
    EXPECT_FALSE(stream->waitForExit(0ms)) << "the teacher's stream ended early";
}

// 2 GB of 65,000-byte chunk and parity datagrams with random payloads, for messages just ahead of the
// teacher's, each at a new position: what a receiver kept of them would be hundreds of megabytes.
TEST_F(MulticastLab, AFloodOfOversizedDatagramsTakesNoMemoryAndLeavesThePicture) {
    startStudents(1, {"--classroom-pin", kPin});
    auto stream = teacher(pinnedStream());
    ASSERT_TRUE(snapshotShows(0, kTeacherColour, 15s));
    const auto tap = overhear(kVideoPort);
    ASSERT_TRUE(tap->newestMessageID(5s)) << "the classmate heard no chunk of the teacher's";
    auto sender = classmate(kVideoPort);
    constexpr std::size_t kDatagram = 65'000;
    constexpr std::uint64_t kFlood = 2'000'000'000;
    constexpr std::uint16_t kChunks = tevorin::multicast::maxReceiveChunkCount;
    std::mt19937 random(9);
    std::vector<tevorin::util::Bytes> batch(64);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const bool chunk = i % 2 == 0;
        tevorin::util::Bytes payload(kDatagram -
                                     (chunk ? tevorin::multicast::chunkHeaderSize : tevorin::multicast::fecHeaderSize));
        for (auto& byte : payload)
            byte = static_cast<std::uint8_t>(random());
        batch[i] = chunk ? forgeChunk(0, 0, kChunks, payload) : forgeParity(0, 0, 8, kChunks, 0, payload);
    }
    const auto student = students_[0]->pid();
    const auto packetsBefore = hostCounter(student, "Ip:", "InReceives");

    std::uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    while (sent < kFlood / kDatagram && std::chrono::steady_clock::now() - start < 25s) {
        const auto ahead = *tap->newestMessageID(0ms) + 100;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            overwriteBe32(batch[i], 4, ahead + static_cast<std::uint32_t>(i % 10));
            overwriteBe16(batch[i], 8, static_cast<std::uint16_t>(random() % (kChunks - 8)));
        }
        sent += sender.sendAll(batch);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto packets = hostCounter(student, "Ip:", "InReceives") - packetsBefore;
    const auto peak = peakMemory(student);
    EXPECT_GE(sent, kFlood / kDatagram) << "only " << sent * kDatagram / 1'000'000 << " MB in " << seconds << " s";
    // Each datagram goes as 44 fragments of at most 1,500 bytes.
    EXPECT_GE(packets, sent * (kDatagram / 1500) / 2) << "the flood did not reach the student's host";
    EXPECT_LT(peak, 200'000'000U) << "the student held " << peak / 1'000'000 << " MB at most";
    std::filesystem::remove(snapshot(0));
    EXPECT_TRUE(snapshotShows(0, kTeacherColour, 5s)) << "the teacher's picture is gone";
    EXPECT_FALSE(stream->waitForExit(0ms)) << "the teacher's stream ended early";
}

} // namespace
