/*
 * Runs a listening Unix socket on its own thread and passes each accepted connection from the
 * current student to the GuardService. start() checks the runtime folder, binds the request and
 * instance sockets, makes a wake pipe and only then launches serve(). stop() writes to that pipe
 * to end the poll, then joins. serve() takes connections one after another: peer credentials are
 * compared with the pid and uid from setStudent(), and only a match has one line read and one
 * reply written.
 */
#include "guard/GuardSocket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tevorin::guard {

namespace {

constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// A request must arrive whole this soon; the socket serves one connection at a time.
constexpr int kRequestTimeoutMilliseconds = 2000;
// Refusals are counted every time but logged at most once per this many seconds. The initial
// logged time of -1e9 makes the first refusal log at once.
constexpr double kRefusalLogSeconds = 60;

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

namespace {

// A Unix stream socket at `path`, listening, that anyone may connect to.
util::UniqueFd listenAt(const std::string& path, std::string& error) {
    sockaddr_un address{};
    // Fails when the path does not fit in a sockaddr_un.
    if (!util::unixSocketAddress(path, address)) {
        error = path + ": path too long";
        return {};
    }
    ::unlink(path.c_str());
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // chmod 0666 after bind lets any user connect; the peer check in serve() decides who is
    // answered. The listen backlog is 16.
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 16) != 0) {
        error = path + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

} // namespace

bool GuardSocket::start(const std::string& runtimeDir, std::string& error) {
    // mkdir's mode is reduced by the umask, so a new folder gets an explicit chmod. An existing
    // folder is left as it is and checked below.
    if (::mkdir(runtimeDir.c_str(), 0755) == 0) {
        // The student, another user, must be able to reach the socket whatever the umask.
        ::chmod(runtimeDir.c_str(), 0755);
    } else if (errno != EEXIST) {
        error = runtimeDir + ": " + std::strerror(errno);
        return false;
    }
    // lstat does not follow a symlink, so a link in place of the folder fails the directory test.
    struct stat folder {};
    // A folder another user could write to would let them put their own socket in our place.
    if (::lstat(runtimeDir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() ||
        (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = runtimeDir + " is not a folder only this user can write to";
        return false;
    }
    path_ = runtimeDir + "/" + kFileName;
    listener_ = listenAt(path_, error);
    if (listener_.get() < 0) return false;
    // Bound but never polled here; instanceSocket() exposes its descriptor for handing on.
    instance_ = listenAt(runtimeDir + "/" + kInstanceFileName, error);
    if (instance_.get() < 0) return false;
    int pipe[2];
    // The wake pipe must exist before the thread starts, since serve() polls its read end.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    wake_[0].reset(pipe[0]);
    wake_[1].reset(pipe[1]);
    thread_ = std::thread([this] { serve(); });
    return true;
}

void GuardSocket::stop() {
    // Without a running thread it returns at once, so the destructor may call it after a failed
    // start or an earlier stop.
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)::write(wake_[1].get(), &byte, 1);
    thread_.join();
    ::unlink(path_.c_str());
}

void GuardSocket::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A wake byte ends the loop before any pending connection is accepted.
        if (fds[1].revents != 0) return;
        util::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) continue;
        ucred peer{};
        socklen_t length = sizeof(peer);
        const bool known = ::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
        // setStudent() stores the uid before the pid. Pid 0 means no student, and both pid and uid
        // must match the peer.
        const pid_t student = studentPid_.load();
        if (!known || student == 0 || peer.pid != student || peer.uid != studentUid_.load()) {
            ++refused_;
            const double now = monotonicSeconds();
            if (now - refusalLoggedAt_ >= kRefusalLogSeconds) {
                log_("refused a connection from pid " + std::to_string(peer.pid) + " (uid " + std::to_string(peer.uid) +
                     "), not the student; " + std::to_string(refused_) + " refused so far");
                refusalLoggedAt_ = now;
            }
            continue;
        }
        answer(connection.get());
    }
}

void GuardSocket::answer(int connection) {
    auto request = util::receiveLine(connection, kRequestTimeoutMilliseconds, kMaxRequestBytes);
    if (!request) return;
    // The student's uid goes to the service as the owner any handed-over release files must have.
    const auto reply = service_.handle(*request, studentUid_.load());
    // Zeroes the request, which may hold a password, before the reply is sent.
    std::fill(request->begin(), request->end(), '\0');
    util::sendAll(connection, reply.data(), reply.size());
}

} // namespace tevorin::guard
