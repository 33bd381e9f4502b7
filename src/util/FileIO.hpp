#pragma once
// Whole-buffer writes and atomic file replacement. Pure POSIX; any thread.
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace tevorin::util {

namespace detail {
// Calls `io` for what is left of the buffer until all of it went, retrying EINTR.
template <class Io> bool transferAll(const char* data, std::size_t size, Io io) {
    while (size > 0) {
        const ssize_t n = io(data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
} // namespace detail

// Writes a whole buffer to a descriptor, retrying short writes and EINTR.
inline bool writeAll(int fd, const char* data, std::size_t size) {
    return detail::transferAll(data, size, [fd](const char* d, std::size_t n) { return ::write(fd, d, n); });
}

// Sends a whole buffer on a socket, retrying short sends and EINTR; a peer that went away is a
// failure, never SIGPIPE.
inline bool sendAll(int fd, const char* data, std::size_t size) {
    return detail::transferAll(data, size,
                               [fd](const char* d, std::size_t n) { return ::send(fd, d, n, MSG_NOSIGNAL); });
}

// One line (without its newline) from a stream socket within `timeoutMilliseconds`; none when the
// peer closes first, the time runs out or more than `maxBytes` come without a newline. Bytes after
// the newline are dropped: one request, one answer.
std::optional<std::string> receiveLine(int fd, int timeoutMilliseconds, std::size_t maxBytes);

// The system's text for an errno value.
std::string errnoText(int error);

// The folder part of a path: "." without a slash, "/" for a file at the root.
std::string parentFolder(const std::string& path);

// Owns one file descriptor and closes it (releasing any flock on it) when it goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    // Gives up ownership without closing.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Renames `from` to `to` unless `to` exists (then EEXIST), atomically where the file system can;
// 0 or the errno value.
int renameWithoutReplacing(const std::string& from, const std::string& to);

// Replaces `path` with `size` bytes so that readers see the old file or the new one, never a torn
// one: a temporary file beside it, written, synced and renamed over it, then the folder synced.
// False (and no temporary left behind) when any step fails.
bool replaceFileAtomically(const std::string& path, const void* data, std::size_t size, mode_t mode);

// Whether `fileName` is a temporary replaceFileAtomically makes for a file named `targetName`:
// the target name, ".tmp." and exactly six letters or digits.
bool isReplacementTemporaryName(std::string_view fileName, std::string_view targetName);

// Removes the temporaries of `path` that a writer killed before its rename left beside it: only
// regular files owned by this user whose names match exactly; symbolic links and anything else
// are left alone and never followed. The caller must know no writer of `path` is running.
// Returns how many were removed.
std::size_t removeLeftoverReplacements(const std::string& path);

// The address of a Unix socket at `path`; false when the path is empty or too long for one.
bool unixSocketAddress(const std::string& path, sockaddr_un& address);
// A stream socket connected to the Unix socket at `path` (close-on-exec); -1 when that fails.
UniqueFd connectUnixSocket(const std::string& path);

} // namespace tevorin::util
