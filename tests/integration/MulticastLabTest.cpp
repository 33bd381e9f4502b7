// Multicast between hosts: a teacher and students, each a network namespace on one bridge, with
// real student processes and the teacher tool. Skipped where namespaces cannot be made.
#include "multicast/ChunkConstants.hpp"
#include "multicast/MulticastTransport.hpp"
#include "support/ChildProcess.hpp"
#include "support/NetnsLab.hpp"
#include "support/SnapshotColour.hpp"
#include "support/TempDir.hpp"

#include <arpa/inet.h>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using tevorin::test_support::ChildProcess;
using tevorin::test_support::NetnsLab;
using tevorin::test_support::TempDir;

namespace {

class MulticastLab : public ::testing::Test {
protected:
    static constexpr int kStudents = 3;

    void SetUp() override {
        if (const auto& reason = NetnsLab::unavailableReason()) GTEST_SKIP() << "no network namespaces: " << *reason;
        std::string error;
        auto lab = NetnsLab::create(kStudents, error);
        ASSERT_TRUE(lab) << error;
        lab_.emplace(std::move(*lab));
    }

    void startStudents() {
        for (int i = 0; i < kStudents; ++i) {
            const std::string home = dir_.file("s" + std::to_string(i));
            students_.push_back(std::make_unique<ChildProcess>(
                lab_->exec(lab_->studentNamespace(i), {TEVORIN_STUDENT_BINARY, "--headless", "--student-name",
                                                       "s" + std::to_string(i), "--snapshot", snapshot(i)}),
                std::vector<std::string>{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                         "XDG_STATE_HOME=" + home + "/state", "TEVORIN_FORBID_POWER=1"}));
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
    const auto dropped = summary.at("datagramsDropped").as_int64();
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
    const int fd = NetnsLab::socketIn(lab_->studentNamespace(2), AF_INET, SOCK_DGRAM);
    std::thread flood([&] {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(tevorin::multicast::kVideoPort);
        inet_pton(AF_INET, tevorin::multicast::kDefaultMulticastGroup, &group.sin_addr);
        // Batches of random datagrams of random lengths, handed to the kernel a batch per call.
        constexpr std::size_t kBatch = 250;
        std::mt19937 random(5);
        std::vector<std::array<std::uint8_t, 1400>> junk(kBatch);
        std::vector<iovec> vectors(kBatch);
        std::vector<mmsghdr> messages(kBatch);
        for (std::size_t i = 0; i < kBatch; ++i) {
            for (auto& byte : junk[i])
                byte = static_cast<std::uint8_t>(random());
            vectors[i] = {junk[i].data(), 1 + random() % junk[i].size()};
            messages[i].msg_hdr = {&group, sizeof group, &vectors[i], 1, nullptr, 0, 0};
        }
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t batch = 0; flooding; ++batch) {
            const int n = sendmmsg(fd, messages.data(), kBatch, 0);
            if (n > 0) sent += static_cast<std::uint64_t>(n);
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
    ::close(fd);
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
    const int listen = NetnsLab::socketIn(lab_->studentNamespace(2), AF_INET, SOCK_DGRAM);
    const int reuse = 1;
    setsockopt(listen, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(tevorin::multicast::kVideoPort);
    ASSERT_EQ(bind(listen, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ip_mreq join{};
    inet_pton(AF_INET, tevorin::multicast::kDefaultMulticastGroup, &join.imr_multiaddr);
    inet_pton(AF_INET, lab_->studentAddress(2).c_str(), &join.imr_interface);
    ASSERT_EQ(setsockopt(listen, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    const timeval wait{5, 0};
    setsockopt(listen, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::array<std::uint8_t, 2048> heard{};
    std::uint32_t teacherID = 0;
    for (int i = 0; i < 200 && teacherID == 0; ++i) {
        const auto n = recv(listen, heard.data(), heard.size(), 0);
        if (n >= 12 && std::equal(heard.begin(), heard.begin() + 4, "FZMC"))
            teacherID = (std::uint32_t{heard[4]} << 24) | (std::uint32_t{heard[5]} << 16) |
                        (std::uint32_t{heard[6]} << 8) | heard[7];
    }
    ::close(listen);
    ASSERT_NE(teacherID, 0u) << "the classmate heard no chunk of the teacher's";

    // One chunk of one, ID + 3000, then again every 100 ms for two seconds.
    const int fd = NetnsLab::socketIn(lab_->studentNamespace(2), AF_INET, SOCK_DGRAM);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(tevorin::multicast::kVideoPort);
    inet_pton(AF_INET, tevorin::multicast::kDefaultMulticastGroup, &group.sin_addr);
    for (int i = 0; i < 20; ++i) {
        const std::uint32_t id = teacherID + 3000 + static_cast<std::uint32_t>(i) * 10;
        std::vector<std::uint8_t> forged{'F',
                                         'Z',
                                         'M',
                                         'C',
                                         static_cast<std::uint8_t>(id >> 24),
                                         static_cast<std::uint8_t>(id >> 16),
                                         static_cast<std::uint8_t>(id >> 8),
                                         static_cast<std::uint8_t>(id),
                                         0,
                                         0,
                                         0,
                                         1};
        forged.resize(forged.size() + 1000, 0xD8);
        sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
        std::this_thread::sleep_for(100ms);
    }
    ::close(fd);
    // The teacher's pictures keep coming: the snapshot is written anew, and in the teacher's colour.
    std::filesystem::remove(snapshot(0));
    EXPECT_TRUE(snapshotShows(0, {0x33, 0x66, 0xCC}, 5s)) << "the teacher's picture froze";
    // The student's diagnostics say so, with the count and the last sender.
    const auto diag = dir_.file("s0") + "/state/tevorin/Tevorin-diag.log";
    const std::string told = "組播資料來自非教師位址，已丟棄（最近一個來自 " + lab_->studentAddress(2);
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

} // namespace
