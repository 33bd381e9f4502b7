/*
 * Checks takeHandedOverSocket, which takes a listening socket passed at descriptor 3 under the
 * LISTEN_PID and LISTEN_FDS environment convention. The cases are nothing handed over, a hand-over
 * for another process, a real listening socket for this process, and a non-socket at descriptor 3.
 * Each also checks the environment cleanup and descriptor flags expected afterwards.
 */
#include "platform_linux/HandedOverSocket.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tevorin::platform::linux_impl {
namespace {

// Puts `fd` at descriptor 3 for one case and gives descriptor 3 back afterwards.
class AtDescriptorThree {
public:
    // Saves whatever holds descriptor 3 on a number of 10 or above. If 3 was closed, fcntl returns
    // -1 and the destructor just closes 3. dup2 leaves the copy at 3 without FD_CLOEXEC.
    explicit AtDescriptorThree(int fd) : saved_(::fcntl(3, F_DUPFD_CLOEXEC, 10)) { ::dup2(fd, 3); }
    ~AtDescriptorThree() {
        if (saved_ >= 0) {
            ::dup2(saved_, 3);
            ::close(saved_);
        } else {
            ::close(3);
        }
    }

private:
    int saved_;
};

void handOver(const std::string& pid, const char* count = "1") {
    ::setenv("LISTEN_PID", pid.c_str(), 1);
    ::setenv("LISTEN_FDS", count, 1);
    ::setenv("TEVORIN_GUARD_RESTARTS", "4", 1);
}

TEST(HandedOverSocket, OnlyAListeningSocketMeantForThisProcessIsTaken) {
    const util::UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so bind picks a free loopback port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listening.get(), 4), 0);
    const std::string self = std::to_string(::getpid());

    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    EXPECT_FALSE(takeHandedOverSocket().socket) << "nothing handed over";
    {
        AtDescriptorThree three(listening.get());
        handOver(std::to_string(::getpid() + 1));
        const auto other = takeHandedOverSocket();
        EXPECT_FALSE(other.socket) << "meant for another process";
        EXPECT_TRUE(other.error.empty());
        // Even a hand-over meant for another process is removed from the environment.
        EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr) << "the hand-over stays in the environment";
    }
    {
        AtDescriptorThree three(listening.get());
        handOver(self);
        auto taken = takeHandedOverSocket();
        ASSERT_TRUE(taken.socket) << taken.error;
        EXPECT_EQ(taken.socket->get(), 3);
        EXPECT_EQ(taken.guardRestarts, 4);
        // dup2 cleared close-on-exec when the socket was placed, so a set flag here shows the take
        // itself sets it.
        EXPECT_EQ(::fcntl(3, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "a program this one starts would inherit it";
        EXPECT_EQ(std::getenv("TEVORIN_GUARD_RESTARTS"), nullptr);
    }
    {
        const util::UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        AtDescriptorThree three(file.get());
        handOver(self);
        const auto refused = takeHandedOverSocket();
        EXPECT_FALSE(refused.socket);
        EXPECT_FALSE(refused.error.empty()) << "a file posing as the port's socket";
    }
}

} // namespace
} // namespace tevorin::platform::linux_impl
