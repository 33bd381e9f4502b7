// The namespace lab the multicast tests run on: one LAN where a datagram to the group with TTL 1
// from any host reaches every other host, and nothing of it left behind afterwards.
#include "support/NetnsLab.hpp"
#include "multicast/MulticastReceiver.hpp"
#include "util/FileIO.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>

#include <filesystem>
#include <set>

namespace tevorin::test_support {
namespace {

using multicast::kDefaultMulticastGroup;
using multicast::kVideoPort;

in_addr groupAddress() {
    in_addr group{};
    EXPECT_EQ(::inet_pton(AF_INET, kDefaultMulticastGroup, &group), 1);
    return group;
}

// Joined through the lab's route for 239.0.0.0/8, as a receiver that names no interface is.
int joinGroup(const std::string& ns) {
    const int fd = NetnsLab::socketIn(ns, AF_INET, SOCK_DGRAM);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kVideoPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << ns << ": " << errno;
    ip_mreq membership{};
    membership.imr_multiaddr = groupAddress();
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0)
        << ns << ": " << errno;
    return fd;
}

void sendToGroup(const std::string& ns, const std::string& payload) {
    util::UniqueFd fd(NetnsLab::socketIn(ns, AF_INET, SOCK_DGRAM));
    const unsigned char ttl = 1, loop = 0;
    ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
    ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kVideoPort);
    target.sin_addr = groupAddress();
    ASSERT_EQ(::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                       sizeof target),
              static_cast<ssize_t>(payload.size()))
        << ns << ": " << errno;
}

struct Datagram {
    std::string payload;
    std::string source;
};

std::optional<Datagram> receive(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) != 1) return std::nullopt;
    char buffer[1500];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (n < 0) return std::nullopt;
    char source[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    return Datagram{std::string(buffer, static_cast<std::size_t>(n)), source};
}

std::set<std::string> namespaceFiles() {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec))
        names.insert(entry.path().filename().string());
    return names;
}

// The names the lab gives its links (the bridge, its ports, the hosts' side) if one showed up here.
bool isLabLinkName(const std::string& name) {
    const bool port = name.size() > 1 && name[0] == 'p' && name.find_first_not_of("0123456789", 1) == std::string::npos;
    return port || name == "br0" || name == NetnsLab::kInterface;
}

std::set<std::string> ourInterfaces() {
    std::set<std::string> names;
    if (auto* list = ::if_nameindex()) {
        for (auto* it = list; it->if_index != 0; ++it)
            names.insert(it->if_name);
        ::if_freenameindex(list);
    }
    return names;
}

TEST(NetnsLabTest, DatagramToTheGroupFromAnyHostReachesEveryOtherHost) {
    if (const auto& reason = NetnsLab::unavailableReason()) GTEST_SKIP() << *reason;
    std::string error;
    auto lab = NetnsLab::create(3, error);
    ASSERT_TRUE(lab) << error;

    struct Host {
        std::string ns, address;
    };
    std::vector<Host> hosts{{lab->teacherNamespace(), lab->teacherAddress()}};
    for (int i = 0; i < lab->studentCount(); ++i)
        hosts.push_back({lab->studentNamespace(i), lab->studentAddress(i)});
    std::vector<util::UniqueFd> receivers(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i)
        receivers[i].reset(joinGroup(hosts[i].ns));

    // The teacher, then a student: the hosts share one segment, they are not a star around the teacher.
    for (const std::size_t sender : {0u, 1u}) {
        const std::string payload = "from " + hosts[sender].ns;
        ASSERT_NO_FATAL_FAILURE(sendToGroup(hosts[sender].ns, payload));
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (i == sender) continue;
            const auto got = receive(receivers[i].get());
            ASSERT_TRUE(got) << hosts[i].ns << " heard nothing from " << hosts[sender].ns;
            EXPECT_EQ(got->payload, payload);
            EXPECT_EQ(got->source, hosts[sender].address);
        }
    }
}

TEST(NetnsLabTest, LivesOnlyInItsOwnNamespacesAndLeavesNoneBehind) {
    if (const auto& reason = NetnsLab::unavailableReason()) GTEST_SKIP() << *reason;
    const auto interfacesBefore = ourInterfaces();
    std::vector<std::string> names;
    {
        std::string error;
        auto lab = NetnsLab::create(2, error);
        ASSERT_TRUE(lab) << error;
        names = lab->namespaces();
        ASSERT_EQ(names.size(), 4u);
        const auto present = namespaceFiles();
        for (const auto& ns : names)
            EXPECT_TRUE(present.count(ns)) << ns;
        // Other processes may come and go with links of their own meanwhile: only the lab's names count.
        for (const auto& name : ourInterfaces())
            EXPECT_FALSE(!interfacesBefore.count(name) && isLabLinkName(name)) << name << " appeared in our namespace";
        // A program started through exec() sees the student's interface, not ours.
        const auto [status, output] = ChildProcess::run(
            lab->exec(lab->studentNamespace(1), {"ip", "-4", "-o", "addr", "show", "dev", NetnsLab::kInterface}), {},
            std::chrono::seconds(10));
        EXPECT_EQ(status, 0);
        EXPECT_NE(output.find(" " + lab->studentAddress(1) + "/16 "), std::string::npos) << output;
    }
    const auto left = namespaceFiles();
    for (const auto& ns : names)
        EXPECT_FALSE(left.count(ns)) << ns;
}

} // namespace
} // namespace tevorin::test_support
