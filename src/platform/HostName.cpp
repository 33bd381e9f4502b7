/*
 * Wraps gethostname() as an optional name.
 */
#include "platform/HostName.hpp"

#include <unistd.h>

namespace tevorin::platform {

std::optional<std::string> hostDisplayName() {
    char name[256] = {};
    // Passing one byte less keeps the zeroed last byte as a terminator if the name is cut short.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

} // namespace tevorin::platform
