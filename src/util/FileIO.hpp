#pragma once
// Writes a whole buffer to a descriptor, retrying short writes and EINTR. Pure POSIX; any thread.
#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace tevorin::util {

inline bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace tevorin::util
