// Work that waits must never hold the links: a real student whose update download hangs (a feed that
// takes the connection and never answers) and whose sound server is frozen mid-class still answers
// every ping of sixteen links and still shows the teacher's picture.
#include "support/ChildProcess.hpp"
#include "support/Files.hpp"
#include "support/Ports.hpp"
#include "support/PrivatePulseServer.hpp"
#include "support/SnapshotColour.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace tevorin::test_support;

namespace {

// Takes every connection and never sends a byte: a TLS handshake against it waits for its timeout.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return; // shut down
                held_.push_back(client);
                accepted_.fetch_add(1);
            }
        });
    }
    ~SilentServer() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (int client : held_)
            ::close(client);
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<int> held_; // the acceptor's until it has ended
    std::atomic<int> accepted_{0};
};

TEST(BlockingWork, AHungDownloadAndAFrozenSoundServerLeavePingsAndPicturesFlowing) {
    if (!PrivatePulseServer::installed()) GTEST_FAIL() << "pulseaudio is not installed: run scripts/install-deps";
    PrivatePulseServer pulse;
    ASSERT_TRUE(pulse.running());
    SilentServer feed;
    ASSERT_NE(feed.port(), 0);

    TempDir dir;
    std::filesystem::create_directories(dir.path() / "config/tevorin");
    std::ofstream(dir.file("config/tevorin/preferences.json"))
        << R"({"tevorin.update.apiBase":"https://127.0.0.1:)" << feed.port() << R"("})";
    const auto port = freePort();
    auto env = pulse.clientEnv();
    env.insert(env.end(), {"XDG_CONFIG_HOME=" + dir.file("config"), "XDG_STATE_HOME=" + dir.file("state"),
                           "TEVORIN_FORBID_POWER=1"});
    ChildProcess student({TEVORIN_STUDENT_BINARY, "--headless", "--student-name", "Patient", "--port",
                          std::to_string(port), "--snapshot", dir.file("snapshot.png")},
                         env);
    ASSERT_TRUE(student.waitForLine("正在監聽", 30s)) << "the student did not start";
    // The update check at start-up has reached the feed and now waits on it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (feed.accepted() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(feed.accepted(), 1) << "the update check never reached the feed";

    pulse.pause();
    const std::string target = "127.0.0.1:" + std::to_string(port);
    // Uncompressed sound: every chunk asks for the output stream, which the frozen server never gives.
    ChildProcess teacher({TEVORIN_TEACHER_BINARY, "--size", "320x240", "--duration", "20", "--color", "3366CC",
                          "--audio", "tone:1000", "--audio-legacy", "fzau", "stream", target},
                         {});
    EXPECT_TRUE(snapshotShowsColour(dir.file("snapshot.png"), {0x33, 0x66, 0xCC}, 10s))
        << "no picture while the sound server and the download hang";

    auto [status, report] = ChildProcess::run(
        {TEVORIN_TEACHER_BINARY, "--connections", "16", "--pings", "100", "--timeout", "15", "load", target}, {}, 30s);
    EXPECT_EQ(status, 0) << "not every ping was answered: " << report;
    EXPECT_NE(report.find(R"("answered":1600)"), std::string::npos) << report;
    std::cout << "[ load while stalled ] " << report;
    const auto diagLog = [&] { return readFile(dir.file("state/tevorin/Tevorin-diag.log")); };
    EXPECT_EQ(diagLog().find("更新檢查："), std::string::npos) << "the download did not stay stalled";
    // The frozen server was really asked: its stream start gives up after its time-outs.
    const auto asked = std::chrono::steady_clock::now() + 20s;
    while (diagLog().find("音訊引擎啟動失敗") == std::string::npos && std::chrono::steady_clock::now() < asked)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(diagLog().find("音訊引擎啟動失敗"), std::string::npos) << "the sound server was never asked:\n"
                                                                     << diagLog();

    pulse.resume();
}

} // namespace
