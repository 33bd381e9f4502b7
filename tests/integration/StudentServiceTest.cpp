// A real tevorin-student process driven by the tevorin-teacher tool and by in-process teacher links.
#include "fakes/ManualClock.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "net/LinkAdmission.hpp"
#include "net/PeerConnection.hpp"
#include "platform/AsioRuntime.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "support/ChildProcess.hpp"
#include "support/Files.hpp"
#include "support/Ports.hpp"
#include "support/TempDir.hpp"
#include "support/WebSocketFrames.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace tevorin;
using test_support::ChildProcess;
using test_support::TempDir;

namespace {

using tevorin::test_support::freePort;

using tevorin::test_support::readFile;

// One student process with its own home, configuration and state folders.
class Student {
public:
    // `fixedPort` none: a free port is chosen and passed with --port; otherwise no --port is given.
    explicit Student(std::vector<std::string> extraArgs, std::optional<std::uint16_t> fixedPort = std::nullopt,
                     std::string name = "Alice")
        : port_(fixedPort.value_or(freePort())) {
        std::filesystem::create_directories(dir_.path() / "home" / "Documents");
        std::filesystem::create_directories(dir_.path() / "home" / "Downloads");
        std::vector<std::string> argv{TEVORIN_STUDENT_BINARY, "--headless", "--student-name", name};
        if (!fixedPort) {
            argv.push_back("--port");
            argv.push_back(std::to_string(port_));
        }
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        process_ = std::make_unique<ChildProcess>(argv, env());
    }
    std::vector<std::string> env() const {
        return {"HOME=" + (dir_.path() / "home").string(), "XDG_CONFIG_HOME=" + dir_.file("config"),
                "XDG_STATE_HOME=" + dir_.file("state"), "XDG_DATA_HOME=" + dir_.file("data"), "TEVORIN_FORBID_POWER=1"};
    }
    ChildProcess& process() { return *process_; }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const TempDir& dir() const { return dir_; }
    // The diagnostic log is written in the background: wait for a line to land.
    bool waitForDiag(const std::string& needle, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const auto path = dir_.file("state") + "/tevorin/Tevorin-diag.log";
        while (std::chrono::steady_clock::now() < deadline) {
            if (readFile(path).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool ready() { return process_->waitForLine("正在監聽 _classroom-ctrl._tcp.（role=student）", 15s); }

private:
    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

std::pair<int, std::string> teacher(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), TEVORIN_TEACHER_BINARY);
    return ChildProcess::run(args, env, 20s);
}

TEST(StudentService, GreetsAndAnswersPings) {
    Student student({});
    ASSERT_TRUE(student.ready());
    auto [status, out] = teacher({"send", student.address(), "hello", "teacher"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(R"("type":"hello")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("payload":"student")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("type":"helloAck")"), std::string::npos) << out;
    EXPECT_TRUE(student.process().waitForLine("收到握手（teacher）", 5s));
    EXPECT_TRUE(student.process().waitForLine("教師已連線（1 台）", 5s));

    std::tie(status, out) = teacher({"send", student.address(), "ping", "42"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find(R"("type":"pong")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("payload":"42")"), std::string::npos) << out;
    std::tie(status, out) = teacher({"send", student.address(), "ping"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find(R"("type":"pong")"), std::string::npos) << out;
}

TEST(StudentService, ClassroomPinSignsOverTlsAndRefusesTheUnsigned) {
    Student student({"--classroom-pin", "123456"});
    ASSERT_TRUE(student.ready());
    auto [status, out] = teacher({"--classroom-pin", "123456", "send", student.address(), "ping", "7"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(R"("type":"pong")"), std::string::npos);
    EXPECT_NE(out.find(R"("authTag":")"), std::string::npos) << "the student signs its answers";

    // A headless student has nothing to lock, and says so: the tool exits 4.
    std::tie(status, out) = teacher({"--classroom-pin", "123456", "send", student.address(), "lock"});
    EXPECT_EQ(status, 4) << out;
    EXPECT_NE(out.find(R"({"lockState":{"locked":false,"screensCovered":0,"screens":0,"inputBlocked":false,)"
                       R"("escapeKeysOff":false,"reason":"headless","guarded":false},"senderID":"sim-Alice"})"),
              std::string::npos)
        << out;
    EXPECT_TRUE(student.process().waitForLine("收到鎖定指令", 5s));

    // A plain client cannot even start a TLS link; a wrong PIN fails the handshake.
    std::tie(status, out) = teacher({"--no-tls", "send", student.address(), "ping"});
    EXPECT_NE(status, 0);
    std::tie(status, out) = teacher({"--classroom-pin", "654321", "send", student.address(), "ping"});
    EXPECT_EQ(status, 3);
}

TEST(StudentService, GateRefusesUnsignedWrongAndHighRiskMessages) {
    Student guarded({"--classroom-pin", "123456", "--disable-tls"});
    ASSERT_TRUE(guarded.ready());
    auto [status, out] = teacher({"--no-tls", "--timeout", "1", "send", guarded.address(), "ping"});
    EXPECT_EQ(status, 1) << "unsigned ping gets no pong";
    EXPECT_TRUE(
        guarded.waitForDiag("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: ping from=Teacher", 5s));
    std::tie(status, out) =
        teacher({"--classroom-pin", "000000", "--no-tls", "--timeout", "1", "send", guarded.address(), "ping"});
    EXPECT_EQ(status, 1);
    std::tie(status, out) = teacher({"--classroom-pin", "123456", "--no-tls", "send", guarded.address(), "ping"});
    EXPECT_EQ(status, 0) << out;

    // With a PIN the wipe runs, on the student's own (test) home.
    std::ofstream(guarded.dir().path() / "home" / "Downloads" / "notes.txt") << "x";
    std::tie(status, out) =
        teacher({"--classroom-pin", "123456", "--no-tls", "send", guarded.address(), "deleteAllFiles"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("清空完成：共刪除 1 項"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(guarded.dir().path() / "home" / "Downloads" / "notes.txt"));

    Student open({});
    ASSERT_TRUE(open.ready());
    std::ofstream(open.dir().path() / "home" / "Documents" / "keep.txt") << "x";
    std::tie(status, out) = teacher({"--timeout", "1", "send", open.address(), "deleteAllFiles"});
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(
        open.waitForDiag("⚠️ 未設定教室 PIN，已拒絕高風險指令: deleteAllFiles from=Teacher", 5s));
    EXPECT_TRUE(std::filesystem::exists(open.dir().path() / "home" / "Documents" / "keep.txt"));
}

// A teacher link held open by the test itself.
class TeacherLink {
public:
    TeacherLink(platform::AsioRuntime& runtime, protocol::ClassroomAuth& auth, std::uint16_t port)
        : link_(net::PeerConnection::makeClient({runtime.context(), runtime.makeStrand("test.command"), auth,
                                                 platform::SystemClock::instance(), runtime.makeStrand("test.shared")},
                                                "127.0.0.1", port)) {
        link_->onCommand.connect([this](const protocol::CommandMessage& message) {
            if (message.type() == protocol::CommandType::hello) greeted_ = true;
            if (message.type() == protocol::CommandType::pong) {
                std::lock_guard lock(mutex_);
                pongs_.push_back(message.payload().value_or(""));
            }
            if (message.type() == protocol::CommandType::lockState) ++lockStates_;
        });
        link_->start();
    }
    ~TeacherLink() { link_->close(); }
    bool greeted() const { return greeted_; }
    net::PeerConnection& link() { return *link_; }
    int lockStates() const { return lockStates_; }
    bool answered(const std::string& payload) const {
        std::lock_guard lock(mutex_);
        return std::find(pongs_.begin(), pongs_.end(), payload) != pongs_.end();
    }

private:
    std::shared_ptr<net::PeerConnection> link_;
    std::atomic<bool> greeted_{false};
    std::atomic<int> lockStates_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> pongs_;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The lock state goes only to links that greeted: a bare connection is nobody's teacher.
TEST(StudentService, TheLockStateGoesOnlyToLinksThatGreeted) {
    Student student({});
    ASSERT_TRUE(student.ready());
    platform::AsioRuntime runtime(1);
    platform::fake::MemoryPreferenceStore prefs;
    protocol::ClassroomAuth auth({}, &prefs, platform::SystemClock::instance());
    TeacherLink bare(runtime, auth, student.port());
    TeacherLink teacher(runtime, auth, student.port());
    teacher.link().send(protocol::CommandMessage::hello(auth, protocol::PeerNodeRole::teacher, "t1", "T1"));
    // The two links are read side by side: the greeting must be in before the lock is sent.
    ASSERT_TRUE(student.process().waitForLine("收到握手（teacher）", 10s));
    bare.link().send(protocol::CommandMessage(auth, protocol::CommandType::lock, "t2", "T2"));
    ASSERT_TRUE(student.process().waitForLine("收到鎖定指令", 10s));
    EXPECT_TRUE(waitUntil([&] { return teacher.lockStates() == 1; }, 10s));
    // Every state the student sent has come in by the time the pong of a later ping does.
    bare.link().send(protocol::CommandMessage(auth, protocol::CommandType::ping, "t2", "T2", std::string("after")));
    ASSERT_TRUE(waitUntil([&] { return bare.answered("after"); }, 10s));
    EXPECT_EQ(bare.lockStates(), 0);
    runtime.stop();
}

// A teacher link that proved the PIN and then sends refused tags (a clock step, a stale retry)
// guesses nothing: its later commands are answered, and its address may still open many links.
TEST(StudentService, StaleTagsFromAProvenTeacherLeaveItsAddressFree) {
    Student student({"--classroom-pin", "123456", "--disable-tls"});
    ASSERT_TRUE(student.ready());
    platform::AsioRuntime runtime(2);
    platform::fake::MemoryPreferenceStore prefs;
    protocol::ClassroomAuth auth({"123456", false}, &prefs, platform::SystemClock::instance());
    const platform::fake::ManualClock hourAgo(std::chrono::system_clock::now() - std::chrono::hours(1));
    protocol::ClassroomAuth stale({"123456", false}, &prefs, hourAgo);
    const auto ping = [](const protocol::ClassroomAuth& signer, const std::string& payload) {
        return protocol::CommandMessage(signer, protocol::CommandType::ping, "t1", "T1", payload);
    };
    TeacherLink teacher(runtime, auth, student.port());
    teacher.link().send(ping(auth, "first"));
    ASSERT_TRUE(waitUntil([&] { return teacher.answered("first"); }, 10s));
    for (int i = 0; i < 3; ++i)
        teacher.link().send(ping(stale, "stale"));
    teacher.link().send(ping(auth, "after"));
    EXPECT_TRUE(waitUntil([&] { return teacher.answered("after"); }, 10s));
    EXPECT_FALSE(teacher.answered("stale"));

    std::vector<std::unique_ptr<TeacherLink>> more;
    for (int i = 0; i < 32; ++i) {
        more.push_back(std::make_unique<TeacherLink>(runtime, auth, student.port()));
        more.back()->link().send(ping(auth, "link" + std::to_string(i)));
    }
    const auto answeredCount = [&] {
        int count = 0;
        for (int i = 0; i < 32; ++i)
            count += more[i]->answered("link" + std::to_string(i)) ? 1 : 0;
        return count;
    };
    waitUntil([&] { return answeredCount() == 32; }, 15s);
    EXPECT_EQ(answeredCount(), 32);
    more.clear();
    runtime.stop();
}

TEST(StudentService, TwoTeachersComeAndGoAndTheLastOneStopsTheStream) {
    Student student({});
    ASSERT_TRUE(student.ready());
    platform::AsioRuntime runtime(1);
    platform::fake::MemoryPreferenceStore prefs;
    protocol::ClassroomAuth auth({}, &prefs, platform::SystemClock::instance());
    auto first = std::make_unique<TeacherLink>(runtime, auth, student.port());
    ASSERT_TRUE(student.process().waitForLine("教師已連線（1 台）", 10s));
    auto second = std::make_unique<TeacherLink>(runtime, auth, student.port());
    ASSERT_TRUE(student.process().waitForLine("教師已連線（2 台）", 10s));
    first->link().send(protocol::CommandMessage(auth, protocol::CommandType::streamStart, "t1", "T1"));
    ASSERT_TRUE(student.process().waitForLine("單播高清畫面接收已啟動", 10s));

    first.reset();
    ASSERT_TRUE(student.process().waitForLine("教師連線已中斷", 10s));
    second.reset();
    // The last teacher's loss stops the streams, then logs.
    EXPECT_TRUE(student.process().waitForLine("教師連線已中斷", 10s, 2));
    runtime.stop();
}

TEST(StudentService, OpensslCompletesTheTlsPskHandshakeOnlyWithTheRightKey) {
    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl not installed";
    Student student({"--classroom-pin", "123456"});
    ASSERT_TRUE(student.ready());
    const std::string goodKey = "528721330c7ce4cc5fc9004f50e6e9f08238892c0a2edcc08a67ac541d50a4f4";
    const std::string badKey = "00" + goodKey.substr(2);
    for (const auto& [key, shouldConnect] : {std::pair{goodKey, true}, std::pair{badKey, false}}) {
        auto [status, out] = ChildProcess::run({"/usr/bin/openssl", "s_client", "-tls1_2", "-psk", key, "-psk_identity",
                                                "tevorin-classroom-psk", "-cipher", "PSK-AES128-GCM-SHA256", "-connect",
                                                student.address(), "-brief", "-no_ign_eof"},
                                               {}, 15s, true);
        const bool connected = out.find("CONNECTION ESTABLISHED") != std::string::npos ||
                               out.find("Cipher is PSK-AES128-GCM-SHA256") != std::string::npos;
        EXPECT_EQ(connected, shouldConnect) << "status " << status << "\n" << out;
    }
}

TEST(StudentService, UpstreamOptionDialsOutAndGreets) {
    Student upstream({});
    ASSERT_TRUE(upstream.ready());
    Student downstream({"--upstream", upstream.address()}, std::nullopt, "Bob");
    ASSERT_TRUE(downstream.ready());
    // The upstream node accepts the link and answers the downstream node's greeting.
    EXPECT_TRUE(upstream.process().waitForLine("教師已連線（1 台）", 10s));
    EXPECT_TRUE(upstream.process().waitForLine("收到握手（student）", 10s));
    EXPECT_TRUE(downstream.process().waitForLine("收到握手（student）", 10s));
}

bool avahiAvailable() {
    auto [status, out] = ChildProcess::run({"/usr/bin/avahi-browse", "-a", "-t", "-p"}, {}, 10s, true);
    return status == 0 && out.find("Failed to create client") == std::string::npos;
}

TEST(StudentService, BusyPreferredPortFallsBackAndPublishesTheRealPort) {
    if (::access("/usr/bin/avahi-browse", X_OK) != 0 || !avahiAvailable()) {
        if (std::getenv("CI") != nullptr) FAIL() << "avahi-daemon not running: run scripts/start-test-services";
        GTEST_SKIP() << "avahi-daemon not running: run scripts/start-test-services";
    }
    boost::asio::io_context io;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor blocker(io);
    blocker.open(boost::asio::ip::tcp::v4(), ec);
    blocker.bind({boost::asio::ip::address_v4::any(), 4477}, ec);
    if (!ec) blocker.listen(8, ec); // if something else holds 4477 already, the student falls back all the same

    const std::string name = "porttest-" + std::to_string(::getpid());
    Student student({}, 4477, name);
    ASSERT_TRUE(student.ready());
    EXPECT_TRUE(student.waitForDiag("Advertiser 監聽失敗 (port=4477): ", 10s));
    EXPECT_TRUE(student.waitForDiag("Advertiser 預設埠佔用，自動切換動態埠重試", 10s));

    // The published record carries the port actually used, and the TXT record.
    std::string record;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (record.empty() && std::chrono::steady_clock::now() < deadline) {
        auto [status, out] = ChildProcess::run({"/usr/bin/avahi-browse", "-rpt", "_classroom-ctrl._tcp"}, {}, 10s);
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("=;") && line.find(";" + name + ";") != std::string::npos) record = line;
        }
    }
    ASSERT_FALSE(record.empty()) << "service not found by avahi-browse";
    EXPECT_NE(record.find("\"role=student\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"id=sim-" + name + "\""), std::string::npos) << record;
    // Fields: =;iface;proto;name;type;domain;host;address;port;txt
    std::vector<std::string> fields;
    std::istringstream split(record);
    for (std::string field; std::getline(split, field, ';');)
        fields.push_back(field);
    ASSERT_GE(fields.size(), 10u) << record;
    const int port = std::stoi(fields[8]);
    EXPECT_NE(port, 4477);
    // The start line shows where the student really listens, not the port it was launched with.
    EXPECT_TRUE(student.process().waitForLine("（ID sim-" + name + "，埠 " + std::to_string(port) + "）", 1s));
    auto [status, out] = teacher({"send", "127.0.0.1:" + std::to_string(port), "ping"});
    EXPECT_EQ(status, 0) << out;

    // The teacher tool finds it too.
    std::tie(status, out) = teacher({"--duration", "3", "discover"});
    EXPECT_EQ(status, 0);
    // avahi on lo may resolve either family first; the student listens on both.
    const std::string head = R"("name":")" + name + R"(","role":"student","id":"sim-)" + name + R"(","address":")";
    const std::string tail = R"(","port":)" + std::to_string(port);
    EXPECT_TRUE(out.find(head + "127.0.0.1" + tail) != std::string::npos ||
                out.find(head + "::1" + tail) != std::string::npos)
        << out;
}

} // namespace

namespace {

// A blocking loopback socket that gives up reading after `timeout`.
int rawConnect(std::uint16_t port, std::chrono::seconds timeout = 5s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The WebSocket opening handshake, by hand; true once the 101 answer has arrived.
bool upgrade(int fd) {
    if (!sendAll(fd, "GET / HTTP/1.1\r\nHost: student\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
        return false;
    }
    std::string answer;
    char c = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
        answer.push_back(c);
    return answer.starts_with("HTTP/1.1 101");
}

// True when the peer ends the link (close frame then end of stream, or a reset) within the timeout.
bool closedByPeer(int fd) {
    char buffer[4096];
    for (;;) {
        const auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET;
    }
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

std::size_t residentMiB(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) / 1024;
    }
    return 0;
}

bool answersPing(const Student& student) {
    auto [status, out] = teacher({"send", student.address(), "ping", "still-there"});
    return status == 0 && out.find(R"("payload":"still-there")") != std::string::npos;
}

// What a student with a laptop tried on the LAN. One student process takes it all, and answers
// its teacher throughout.
TEST(StudentService, AHostileClassroomLeavesTheListenerItsDescriptorsAndItsMemory) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max; // this test itself holds more than 1,024 sockets
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2048) GTEST_SKIP() << "needs 2,048 descriptors";
    Student student({});
    ASSERT_TRUE(student.ready());
    const pid_t pid = student.process().pid();
    ASSERT_TRUE(answersPing(student));
    const auto descriptorsAtRest = openDescriptors(pid);
    const auto memoryAtRest = residentMiB(pid);

    // 1,100 bare connects that say nothing: beyond the cap on links the oldest of them make room,
    // so a teacher still gets in, and the rest go as soon as their far end does.
    std::vector<int> idle;
    for (int i = 0; i < 1100; ++i) {
        if (int fd = rawConnect(student.port()); fd >= 0) idle.push_back(fd);
    }
    const net::LinkAdmission::Limits limits;
    EXPECT_LE(openDescriptors(pid), descriptorsAtRest + limits.maxLinks + limits.maxPendingEvictions + 8);
    EXPECT_TRUE(answersPing(student));
    for (int fd : idle)
        ::close(fd);
    // A few descriptors come and go on their own (D-Bus, the log); the links' are gone.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto descriptors = openDescriptors(pid);
    for (; descriptors > descriptorsAtRest + 4 && std::chrono::steady_clock::now() < deadline;
         descriptors = openDescriptors(pid))
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(descriptors, descriptorsAtRest + 4);
    EXPECT_TRUE(answersPing(student));

    // 100 links that each declare a 16 MiB message before sending anything valid: each is ended,
    // and none holds its message.
    int refused = 0;
    for (int i = 0; i < 100; ++i) {
        const int fd = rawConnect(student.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(upgrade(fd));
        sendAll(fd, test_support::clientFrameHeader(16 * 1024 * 1024) + std::string(60 * 1024, 'x'));
        if (closedByPeer(fd)) ++refused;
        ::close(fd);
    }
    EXPECT_EQ(refused, 100);
    EXPECT_LT(residentMiB(pid), memoryAtRest + 200);
    EXPECT_TRUE(answersPing(student));

    // One link floods commands (no PIN: all accepted); another teacher is still answered.
    const int flood = rawConnect(student.port());
    ASSERT_TRUE(upgrade(flood));
    platform::fake::MemoryPreferenceStore prefs;
    protocol::ClassroomAuth auth({}, &prefs, platform::SystemClock::instance());
    std::string burst;
    for (auto type : {protocol::CommandType::streamStart, protocol::CommandType::streamStop}) {
        const auto text = protocol::CommandMessage(auth, type, "t9", "T9").encoded().value();
        burst += test_support::clientFrameHeader(text.size()) + text;
    }
    for (int i = 0; i < 1000; ++i)
        sendAll(flood, burst);
    EXPECT_TRUE(answersPing(student));
    ::close(flood);

    student.process().signal(SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(student.process().waitForExit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

} // namespace
