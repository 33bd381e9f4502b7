// What a classmate with a laptop can try on the LAN against a student and a relay, each host a
// network namespace of one bridge: guessing the PIN and holding links over IPv6, where every host
// shares one /64, and posing as the teacher to a relay that has no PIN. Real student processes and
// the teacher tool. Skipped where namespaces cannot be made.
#include "support/ChildProcess.hpp"
#include "support/NetnsLab.hpp"
#include "support/StudentLog.hpp"
#include "support/TempDir.hpp"
#include "util/FileIO.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>

using namespace std::chrono_literals;
using tevorin::test_support::ChildProcess;
using tevorin::test_support::NetnsLab;
using tevorin::test_support::TempDir;

namespace {

constexpr std::uint16_t kPort = 4477;
constexpr const char* kPin = "482915";
constexpr const char* kTeacherID = "teacher-lab";

class ClassroomLab : public ::testing::Test {
protected:
    static constexpr int kTarget = 0;    // the student (or relay) under attack
    static constexpr int kClassmate = 1; // the attacker's laptop

    void SetUp() override {
        if (const auto& reason = NetnsLab::unavailableReason()) GTEST_SKIP() << "no network namespaces: " << *reason;
        std::string error;
        auto lab = NetnsLab::create(2, error);
        ASSERT_TRUE(lab) << error;
        lab_.emplace(std::move(*lab));
        const auto failure = lab_->addIPv6();
        ASSERT_FALSE(failure) << *failure;
    }

    std::unique_ptr<ChildProcess> startStudent(const std::string& name, std::vector<std::string> arguments) {
        const std::string home = dir_.file(name);
        arguments.insert(arguments.begin(), {TEVORIN_STUDENT_BINARY, "--headless", "--student-name", name});
        auto process = std::make_unique<ChildProcess>(
            lab_->exec(lab_->studentNamespace(kTarget), arguments),
            std::vector<std::string>{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                     "XDG_STATE_HOME=" + home + "/state", "TEVORIN_FORBID_POWER=1"});
        EXPECT_TRUE(process->waitForLine("正在監聽", 20s)) << name;
        return process;
    }

    // The teacher tool run to its end from namespace `ns`: exit status and output.
    std::pair<int, std::string> tool(const std::string& ns, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TEVORIN_TEACHER_BINARY);
        return ChildProcess::run(lab_->exec(ns, arguments), {}, 30s);
    }
    std::unique_ptr<ChildProcess> toolInBackground(const std::string& ns, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TEVORIN_TEACHER_BINARY);
        return std::make_unique<ChildProcess>(lab_->exec(ns, arguments), std::vector<std::string>{});
    }

    // A TCP connection from namespace `ns` that says nothing; -1 when it could not be made.
    static int bareConnect(const std::string& ns, const std::string& address, std::uint16_t port, bool linkLocal) {
        return NetnsLab::runIn(ns, [&] {
            const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            sockaddr_in6 target{};
            target.sin6_family = AF_INET6;
            target.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &target.sin6_addr);
            if (linkLocal) target.sin6_scope_id = ::if_nametoindex(NetnsLab::kInterface);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        });
    }

    TempDir dir_;
    std::optional<NetnsLab> lab_;
};

struct Family {
    const char* label;
    bool linkLocal;
};

class AdmissionOverIPv6 : public ClassroomLab, public ::testing::WithParamInterface<Family> {};

// Over IPv6 every host of the LAN shares one /64 (and every link-local address fe80::/64): a
// classmate's wrong PINs and held links are counted against its own address, and what its /64 does
// as a whole never refuses the teacher, who proved the PIN.
TEST_P(AdmissionOverIPv6, AClassmatesGuessesAndHeldLinksNeverStopTheTeachersLinks) {
    const bool linkLocal = GetParam().linkLocal;
    auto student = startStudent("target", {"--classroom-pin", kPin});
    const std::string host = linkLocal ? lab_->studentLinkLocal(kTarget) : lab_->studentAddress6(kTarget);
    const std::string target = "[" + host + (linkLocal ? std::string("%") + NetnsLab::kInterface : "") + "]:4477";
    const auto& teacherNs = lab_->teacherNamespace();
    const auto& classmateNs = lab_->studentNamespace(kClassmate);
    int answered = 0, asked = 0;
    const auto teacherPings = [&](int count) {
        for (int i = 0; i < count; ++i, ++asked) {
            auto [status, out] = tool(teacherNs, {"--classroom-pin", kPin, "--timeout", "5", "send", target, "ping",
                                                  "p" + std::to_string(i)});
            if (status == 0 && out.find(R"("type":"pong")") != std::string::npos) ++answered;
        }
    };
    teacherPings(1);
    ASSERT_EQ(answered, 1) << "the teacher cannot reach the student at " << target;

    // Wrong PINs, far past the free ones of an address and of its /64.
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        auto [status, out] = tool(classmateNs, {"--classroom-pin", "000000", "--timeout", "2", "send", target, "ping"});
        if (status != 0) ++refused;
        if (i % 5 == 4) teacherPings(1);
    }
    EXPECT_EQ(refused, 20);
    // Bare links held open, past the cap of one address.
    std::deque<tevorin::util::UniqueFd> held; // not movable: a deque never moves what it holds
    for (int i = 0; i < 80; ++i)
        if (int fd = bareConnect(classmateNs, host, kPort, linkLocal); fd >= 0) held.emplace_back(fd);
    EXPECT_GE(held.size(), 64u);
    teacherPings(10);
    EXPECT_EQ(answered, asked) << "pings the teacher sent that got no answer";
}

INSTANTIATE_TEST_SUITE_P(Lab, AdmissionOverIPv6, ::testing::Values(Family{"ula", false}, Family{"linkLocal", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Without a PIN a classmate joins as a student, hears the teacher's ID in "streamStart" and greets
// the relay as the teacher on a second link: the relay keeps its teacher, ignores the classmate's
// assignment and never passes its lock on.
TEST_F(ClassroomLab, ARelayWithoutAPinServesOnlyItsTeacher) {
    auto relay = startStudent("relay", {"--relay", "--port", std::to_string(kPort)});
    std::vector<std::unique_ptr<ChildProcess>> students;
    for (const auto& [name, port] : {std::pair{"a", "4478"}, std::pair{"b", "4479"}})
        students.push_back(startStudent(name, {"--port", port, "--upstream", "127.0.0.1:4477"}));
    for (const char* name : {"a", "b"})
        ASSERT_TRUE(relay->waitForLine(std::string("RelayEngine 下游節點已註冊：") + name, 20s));

    const std::string relayAddress = lab_->studentAddress(kTarget) + ":4477";
    auto stream = toolInBackground(lab_->teacherNamespace(), {"--id", kTeacherID, "--size", "320x240", "--color",
                                                              "3366CC", "--duration", "8", "stream", relayAddress});
    ASSERT_TRUE(relay->waitForLine("RelayEngine 上游教師已註冊：Teacher", 20s));

    // A listener of the classmate's: the relay must never dial it.
    const auto& classmateNs = lab_->studentNamespace(kClassmate);
    tevorin::util::UniqueFd trap(NetnsLab::socketIn(classmateNs, AF_INET, SOCK_STREAM | SOCK_NONBLOCK));
    sockaddr_in trapAddress{};
    trapAddress.sin_family = AF_INET;
    trapAddress.sin_port = htons(9477);
    ::inet_pton(AF_INET, lab_->studentAddress(kClassmate).c_str(), &trapAddress.sin_addr);
    ASSERT_EQ(::bind(trap.get(), reinterpret_cast<const sockaddr*>(&trapAddress), sizeof trapAddress), 0);
    ASSERT_EQ(::listen(trap.get(), 8), 0);

    tool(classmateNs, {"--id", kTeacherID, "--name", "Mallory", "send", "--greet", relayAddress, "lock"});
    EXPECT_TRUE(relay->waitForLine("RelayEngine 拒絕教師宣告（sender=Mallory）", 10s));
    tool(classmateNs, {"--id", kTeacherID, "--name", "Mallory", "relay-assign", relayAddress,
                       "trap@" + lab_->studentAddress(kClassmate) + ":9477"});
    EXPECT_TRUE(relay->waitForLine("RelayEngine 拒絕教師宣告（sender=Mallory）", 10s));

    EXPECT_EQ(stream->waitForExit(30s), 0) << "the teacher's link was dropped";
    EXPECT_LT(::accept(trap.get(), nullptr, nullptr), 0) << "the relay dialled the classmate's host";

    // Commands keep their order through the relay: an unlock with no lock before it proves the
    // classmate's lock never went down.
    auto [status, out] =
        tool(lab_->teacherNamespace(), {"--id", kTeacherID, "send", "--greet", relayAddress, "unlock"});
    EXPECT_EQ(status, 0) << out;
    for (auto& student : students) {
        const auto seen = tevorin::test_support::readUntilUnlock(*student, 10s);
        EXPECT_TRUE(seen.unlocked);
        EXPECT_FALSE(seen.lockedBefore) << "the classmate's lock reached a student";
    }
}

} // namespace
