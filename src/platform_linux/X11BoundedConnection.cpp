/*
 * Opens an X connection with a watchdog on a deadline. Local displays use a socket opened here and
 * the user's cookie; other hosts go through xcb_connect. watch() starts a thread that shuts the
 * socket down if the deadline passes before the destructor sets finished_. timedOut() reports
 * whether that happened, and the destructor joins the watchdog before disconnecting.
 */
#include "platform_linux/X11BoundedConnection.hpp"

#include <X11/Xauth.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tevorin::platform::linux_impl {

namespace {

constexpr char kCookieAuthName[] = "MIT-MAGIC-COOKIE-1";

} // namespace

X11BoundedConnection::X11BoundedConnection(const std::string& display, std::chrono::milliseconds timeout)
    : deadline_(std::chrono::steady_clock::now() + timeout) {
    char* host = nullptr;
    int number = 0;
    // An empty or unparsable display leaves connection_ null.
    if (display.empty() || xcb_parse_display(display.c_str(), &host, &number, nullptr) == 0) return;
    const std::string hostName = host != nullptr ? host : "";
    std::free(host);
    // An empty host or "unix" means the local socket; any other host name is left to xcb_connect.
    if (hostName.empty() || hostName == "unix") {
        connectLocal(number);
        return;
    }
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns a connection object even on failure, and that object must still be
    // disconnected.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return;
    }
    connection_ = connection;
    // If the watchdog cannot be started, the connection is dropped.
    if (!watch(xcb_get_file_descriptor(connection_))) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
    }
}

X11BoundedConnection::~X11BoundedConnection() {
    {
        std::lock_guard lock(mutex_);
        // finished_ is set under the lock so the watchdog's predicate sees it once notified.
        finished_ = true;
    }
    wake_.notify_all();
    // The thread is joined first, so it has closed its duplicate descriptor before xcb_disconnect
    // runs.
    if (watchdog_.joinable()) watchdog_.join();
    if (connection_) xcb_disconnect(connection_);
}

bool X11BoundedConnection::timedOut() const {
    std::lock_guard lock(mutex_);
    return timedOut_;
}

// The server's socket, abstract name first as xcb does on Linux. Non-blocking, so a server whose
// queue of connections is full fails here instead of holding the caller.
int X11BoundedConnection::openLocalSocket(int displayNumber) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(displayNumber);
    for (const bool abstract : {true, false}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract name begins with a NUL byte, which the zero-initialised sun_path already
        // holds.
        const std::size_t offset = abstract ? 1 : 0;
        if (path.size() + offset >= sizeof address.sun_path) {
            ::close(fd);
            return -1;
        }
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
        // On the non-blocking socket a full backlog fails at once, and the next address form is
        // tried.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

void X11BoundedConnection::connectLocal(int displayNumber) {
    const int fd = openLocalSocket(displayNumber);
    if (fd < 0) return;
    // The watchdog starts before the handshake in xcb_connect_to_fd, so authentication is also
    // bound by the deadline.
    if (!watch(fd)) {
        ::close(fd);
        return;
    }
    // The cookie xcb would send for this display: the user's authority file, by this machine's name.
    char hostName[256] = {};
    ::gethostname(hostName, sizeof hostName - 1);
    const std::string number = std::to_string(displayNumber);
    char* names[] = {const_cast<char*>(kCookieAuthName)};
    int nameLengths[] = {static_cast<int>(sizeof kCookieAuthName - 1)};
    // This looks up a local-family MIT-MAGIC-COOKIE-1 entry for this host name and display number;
    // when none is found, the connection is made without authentication.
    Xauth* cookie =
        XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned short>(std::strlen(hostName)), hostName,
                             static_cast<unsigned short>(number.size()), number.c_str(), 1, names, nameLengths);
    xcb_auth_info_t auth{};
    // auth points into cookie, which is disposed only after xcb_connect_to_fd has returned.
    if (cookie != nullptr) auth = {cookie->name_length, cookie->name, cookie->data_length, cookie->data};
    // Takes the socket, also when it fails.
    xcb_connection_t* connection = xcb_connect_to_fd(fd, cookie != nullptr ? &auth : nullptr);
    if (cookie != nullptr) XauDisposeAuth(cookie);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return;
    }
    connection_ = connection;
}

bool X11BoundedConnection::watch(int fd) {
    // A descriptor of its own: shutting the socket down through it can never hit a descriptor
    // number xcb has closed and the process reused.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    watchdog_ = std::thread([this, own] {
        std::unique_lock lock(mutex_);
        // wait_until returns false only when the deadline passes with finished_ still false;
        // shutting the socket down then makes xcb's pending reads and writes fail instead of
        // waiting on.
        if (!wake_.wait_until(lock, deadline_, [this] { return finished_; })) {
            timedOut_ = true;
            ::shutdown(own, SHUT_RDWR);
        }
        // The lock is released before the duplicate is closed.
        lock.unlock();
        ::close(own);
    });
    return true;
}

} // namespace tevorin::platform::linux_impl
