/*
 * Binds the guard's listening socket on the preferred port, or on one the system chooses when that
 * fails. It tries an IPv6 socket that also accepts IPv4 first, and a plain IPv4 socket only when
 * no IPv6 socket can be made. It then reads back the port actually bound.
 */
#include "guard/ListeningPort.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tevorin::guard {

namespace {

// A listening socket on `port` of every address, or the errno of the step that failed.
int listenOn(std::uint16_t port, util::UniqueFd& out) {
    util::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1, zero = 0;
    int result = 0;
    // With IPV6_V6ONLY off, one socket also takes IPv4 clients. The results of both options are
    // not checked.
    if (fd.get() >= 0) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        result = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } else {
        // This path is taken only when the IPv6 socket cannot be created; an IPv6 bind that fails
        // does not fall back to IPv4.
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return errno;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        result = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
    if (result != 0 || ::listen(fd.get(), SOMAXCONN) != 0) return errno;
    out = std::move(fd);
    return 0;
}

std::uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // 0 when the socket's address cannot be read.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

} // namespace

ListeningPort bindListeningPort(std::uint16_t preferred) {
    ListeningPort result;
    int error = listenOn(preferred, result.socket);
    // Any failure, not only a busy port, retries with port 0, which lets the system pick a free
    // one.
    if (error != 0) error = listenOn(0, result.socket);
    if (error != 0) {
        result.error = std::strerror(error);
        return result;
    }
    // Read back so that port 0 becomes the number the system actually chose.
    result.port = boundPort(result.socket.get());
    return result;
}

} // namespace tevorin::guard
