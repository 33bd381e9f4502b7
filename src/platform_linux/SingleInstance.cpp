/*
 * Lets a later copy find and wake the running one over a Unix stream socket. The new copy sends
 * kRequest to a path and waits for a reply. The running copy binds its own path with
 * listenForOtherCopies and hands the socket to an InstanceListener. That listener's thread accepts
 * one connection at a time, checks the peer's user, runs the show callback and answers with
 * kAnswer. The destructor wakes the thread through a pipe and joins it.
 */
#include "platform_linux/SingleInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tevorin::platform::linux_impl {

namespace {

// Both sides wait at most this long for the other's bytes, so a stalled peer holds neither side
// longer than two seconds per connection.
constexpr int kAnswerMilliseconds = 2000;
constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "ok\n";

std::string userSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR is used; otherwise the uid keeps users apart, e.g. uid 1000
    // gives /tmp/tevorin-1000-instance.sock.
    if (runtime != nullptr && *runtime == '/') return std::string(runtime) + "/tevorin-" + kInstanceSocketName;
    return "/tmp/tevorin-" + std::to_string(::getuid()) + "-" + kInstanceSocketName;
}

} // namespace

std::vector<std::string> instanceSocketPaths() {
    const char* dir = std::getenv(kGuardRuntimeDirVariable);
    // The same absolute-path rule applies: unset or relative falls back to
    // kDefaultGuardRuntimeDir.
    const std::string guardDir = dir != nullptr && *dir == '/' ? dir : kDefaultGuardRuntimeDir;
    return {guardDir + "/" + kInstanceSocketName, userSocketPath()};
}

bool askRunningStudentToShow(const std::string& path, bool heldByGuard) {
    const auto fd = util::connectUnixSocket(path);
    if (fd.get() < 0) return false;
    // A short send counts as failure; MSG_NOSIGNAL turns a peer that closed into an error instead
    // of SIGPIPE.
    if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()))
        return false;
    pollfd wait{fd.get(), POLLIN, 0};
    char answer[8] = {};
    // No reply in time, or a poll error, gives false, unless the guard holds the socket and the
    // queued request is taken as accepted.
    if (::poll(&wait, 1, kAnswerMilliseconds) <= 0) return heldByGuard;
    // Any byte counts as an answer; its content is not compared with kAnswer, and a closed
    // connection (0) means no.
    return ::recv(fd.get(), answer, sizeof(answer), 0) > 0;
}

util::UniqueFd listenForOtherCopies(std::string& error) {
    const auto path = userSocketPath();
    sockaddr_un address{};
    if (!util::unixSocketAddress(path, address)) {
        error = path + ": path too long";
        return {};
    }
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        error = std::strerror(errno);
        return {};
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Nobody answered on it (the caller asked first): left by a copy that crashed.
        struct stat st {};
        // The old file is removed only when lstat shows a socket owned by this user, so a symlink
        // is never followed; bind is then retried once, and errno from whichever step failed
        // becomes the error.
        if (errno != EADDRINUSE || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
            st.st_uid != ::getuid() || ::unlink(path.c_str()) != 0 ||
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            error = path + ": " + std::strerror(errno);
            return {};
        }
    }
    if (::listen(fd.get(), 4) != 0) {
        error = path + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

InstanceListener::InstanceListener(util::UniqueFd socket) : socket_(std::move(socket)) {
    int pipe[2];
    // Without a socket or a pipe no thread starts, so the destructor finds thread_ not joinable
    // and returns at once.
    if (socket_.get() < 0 || ::pipe2(pipe, O_CLOEXEC) != 0) return;
    wake_[0].reset(pipe[0]);
    wake_[1].reset(pipe[1]);
    thread_ = std::thread([this] { serve(); });
}

InstanceListener::~InstanceListener() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)::write(wake_[1].get(), &byte, 1);
    thread_.join();
}

void InstanceListener::onShow(std::function<void()> show) {
    // This is the same mutex serve holds while calling show_, so a replacement never overlaps a
    // call in progress.
    std::lock_guard lock(mutex_);
    show_ = std::move(show);
}

void InstanceListener::serve() {
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
        // It waits without a limit, so only the wake pipe or a poll error other than EINTR ends
        // serving.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake byte is checked first, so shutting down wins over a connection waiting at the
        // same time.
        if (fds[1].revents != 0) return;
        util::UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // Each rejected connection below is closed by UniqueFd when the loop continues.
        if (connection.get() < 0) continue;
        // Only this user's copies (or root) may bring the window up.
        ucred peer{};
        socklen_t length = sizeof(peer);
        if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            (peer.uid != ::getuid() && peer.uid != 0))
            continue;
        pollfd wait{connection.get(), POLLIN, 0};
        char request[16] = {};
        // The request must arrive within one recv of up to 16 bytes.
        if (::poll(&wait, 1, kAnswerMilliseconds) <= 0 || ::recv(connection.get(), request, sizeof(request), 0) <= 0)
            continue;
        // Only the first kRequest.size() bytes are compared; the zeroed buffer makes a shorter
        // read fail the match, and bytes after the request are ignored.
        if (std::string_view(request, kRequest.size()) != kRequest) continue;
        {
            std::lock_guard lock(mutex_);
            // show_ runs with mutex_ held, so calling onShow from inside it would deadlock.
            if (show_) show_();
        }
        (void)::send(connection.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    }
}

} // namespace tevorin::platform::linux_impl
