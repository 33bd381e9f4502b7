/*
 * Wraps POSIX file and socket calls: connecting to a Unix stream socket, reading one newline-ended
 * reply under a deadline, and replacing a file so readers see either the whole old content or the
 * whole new content. Replacement writes to a sibling temporary named path + ".tmp." + six letters
 * or digits, syncs it, renames it over the target and then syncs the folder.
 * removeLeftoverReplacements deletes temporaries of exactly that shape that were never renamed or
 * unlinked.
 */
#include "util/FileIO.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace tevorin::util {

bool unixSocketAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The copy includes the terminating NUL, so an empty path, or one as long as sun_path itself,
    // is refused.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

UniqueFd connectUnixSocket(const std::string& path) {
    sockaddr_un address{};
    if (!unixSocketAddress(path, address)) return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return {};
    return fd;
}

// Returns the text before the first newline; anything after it in the same recv is dropped. It
// returns nullopt on timeout, on a poll error, when recv gives 0 or less, or once more than
// maxBytes have been gathered without a newline.
std::optional<std::string> receiveLine(int fd, int timeoutMilliseconds, std::size_t maxBytes) {
    std::string line;
    // One deadline covers the whole line, and each poll waits only for the time left. For example,
    // with 500 ms and a first chunk at 300 ms, the next poll waits 200 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    char buffer[4096];
    while (line.find('\n') == std::string::npos) {
        if (line.size() > maxBytes) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    // The newline is known to be present here, so the string is cut just before it.
    line.resize(line.find('\n'));
    return line;
}

std::string errnoText(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, possibly not in the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

// Examples: "/a/b" gives "/a", "/file" gives "/", and "file" gives ".".
std::string parentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Returns 0 on success, or the errno of the failing step, such as EEXIST when `to` already exists.
// The link fallback is used only when the flag itself is rejected.
int renameWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without the flag: a hard link cannot replace either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

namespace {
constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr std::string_view kTemporaryTemplate = "XXXXXX"; // mkostemp fills it with letters and digits
} // namespace

bool replaceFileAtomically(const std::string& path, const void* data, std::size_t size, mode_t mode) {
    std::string temporary = path;
    temporary.append(kTemporaryInfix).append(kTemporaryTemplate);
    // mkostemp fills the XXXXXX in place and creates the file exclusively, so concurrent writers
    // to one path get different temporaries.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The mode is set before any data is written. fsync makes the content durable before the
    // rename can publish it.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, static_cast<const char*>(data), size) && ::fsync(fd) == 0;
    // close runs even after an earlier failure, and its own failure also fails the call.
    ok = (::close(fd) == 0) && ok;
    // On failure the temporary is unlinked and the target keeps its old content.
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself is durable only once the folder is.
    UniqueFd folder(::open(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // If the folder cannot be opened, the sync is skipped but success is still reported, since the
    // rename has already happened.
    if (folder.get() >= 0) ::fsync(folder.get());
    return true;
}

bool isReplacementTemporaryName(std::string_view fileName, std::string_view targetName) {
    // Matches only the shape replaceFileAtomically makes. For the target "a.conf",
    // "a.conf.tmp.Q7x2Lb" (17 characters) matches, but "a.conf.tmp.Q7x2L" does not.
    if (fileName.size() != targetName.size() + kTemporaryInfix.size() + kTemporaryTemplate.size()) return false;
    if (!fileName.starts_with(targetName) ||
        fileName.substr(targetName.size(), kTemporaryInfix.size()) != kTemporaryInfix)
        return false;
    const auto suffix = fileName.substr(targetName.size() + kTemporaryInfix.size());
    return std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

std::size_t removeLeftoverReplacements(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string targetName = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in "/" names no file, so nothing is removed.
    if (targetName.empty()) return 0;
    UniqueFd folder(::open(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return 0;
    // The listing gets its own descriptor: closedir() closes it, `folder` stays for the *at calls.
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr) return 0;
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (!isReplacementTemporaryName(entry->d_name, targetName)) continue;
        struct stat st {};
        // Never follows a link: a symbolic link is itself not a regular file and is skipped.
        if (::fstatat(folder.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only regular files owned by this process's effective user are removed; other entries
        // with a matching name are left in place.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // Only successful unlinks are counted.
        if (::unlinkat(folder.get(), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

} // namespace tevorin::util
