/*
 * Takes the descriptors a parent hands over in systemd's socket-activation style. It reads
 * LISTEN_PID, LISTEN_FDS and the guard's variables, then removes them from the environment.
 * Descriptor 3 is accepted only as a listening TCP socket; 4 and 5 are kept when LISTEN_FDS covers
 * them and they pass their own checks, and otherwise closed. The restart count and guard socket
 * path are set together, and only when the count is valid.
 */
#include "platform_linux/HandedOverSocket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/GuardHandOver.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace tevorin::platform::linux_impl {

namespace {

constexpr int kFirstHandedOver = 3; // SD_LISTEN_FDS_START

// The whole text must be a decimal number: "3x" or "" gives nullopt.
std::optional<long> number(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    long value = 0;
    const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
    if (result.ec != std::errc() || result.ptr != view.data() + view.size()) return std::nullopt;
    return value;
}

// -1 on failure, which matches no domain, type or listening flag.
int socketOption(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof(value);
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

bool isListeningTcp(int fd) {
    const int domain = socketOption(fd, SO_DOMAIN);
    return (domain == AF_INET || domain == AF_INET6) && socketOption(fd, SO_TYPE) == SOCK_STREAM &&
           socketOption(fd, SO_ACCEPTCONN) == 1;
}

} // namespace

HandedOverSocket takeHandedOverSocket() {
    // Every variable is read before any is unset, and all are unset whatever happens next.
    const auto pid = number(std::getenv("LISTEN_PID"));
    const auto count = number(std::getenv("LISTEN_FDS"));
    const auto restarts = number(std::getenv(kGuardRestartsVariable));
    const char* guardSocket = std::getenv(kGuardSocketVariable);
    std::optional<std::string> socketPath;
    // Only an absolute path is kept.
    if (guardSocket != nullptr && *guardSocket == '/') socketPath = guardSocket;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    ::unsetenv(kGuardRestartsVariable);
    ::unsetenv(kGuardSocketVariable);
    if (!pid || !count) return {};
    // Meant for another process (a parent that exported them by mistake): not ours to take.
    if (*pid != static_cast<long>(::getpid())) return {};
    if (*count < 1) return {nullptr, "LISTEN_FDS 不是正數", std::nullopt, std::nullopt, nullptr, nullptr};
    const int fd = kFirstHandedOver;
    // F_SETFD fails when descriptor 3 is not open; on success it also stops children from
    // inheriting it.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return {nullptr, "交接的監聽 socket 不存在", std::nullopt, std::nullopt, nullptr, nullptr};
    // Owned before the check, so a descriptor that fails it is closed on return.
    auto socket = std::make_shared<const util::UniqueFd>(fd);
    if (!isListeningTcp(fd))
        return {nullptr, "交接的描述符不是監聽中的 TCP socket", std::nullopt, std::nullopt, nullptr, nullptr};
    HandedOverSocket out{std::move(socket), {}, std::nullopt, std::nullopt, nullptr, nullptr};
    // A descriptor that is not a listening TCP socket is closed instead of being left open.
    if (*count >= 3 && ::fcntl(fd + 2, F_SETFD, FD_CLOEXEC) == 0) {
        if (isListeningTcp(fd + 2))
            out.relaySocket = std::make_shared<const util::UniqueFd>(fd + 2);
        else
            ::close(fd + 2);
    }
    if (*count >= 2 && ::fcntl(fd + 1, F_SETFD, FD_CLOEXEC) == 0) {
        // Must be a listening Unix socket; anything else is closed.
        if (socketOption(fd + 1, SO_DOMAIN) == AF_UNIX && socketOption(fd + 1, SO_ACCEPTCONN) == 1)
            out.instanceSocket = std::make_shared<util::UniqueFd>(fd + 1);
        else
            ::close(fd + 1);
    }
    // Range-checked before narrowing to int; "-1" sets neither field, even with a valid socket
    // path.
    if (restarts && *restarts >= 0 && *restarts <= std::numeric_limits<int>::max()) {
        out.guardRestarts = static_cast<int>(*restarts);
        out.guardSocket = std::move(socketPath);
    }
    return out;
}

} // namespace tevorin::platform::linux_impl
