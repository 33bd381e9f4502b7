#pragma once
// The machine's listening port, bound by the guard so that no process of the user can take it:
// dual-stack (IPv4 when the machine has no IPv6), address reuse, and the student's own fallback
// rule (a busy port gives way to one the system chooses).
// Thread-safety: plain functions.
#include "util/FileIO.hpp"

#include <cstdint>
#include <string>

namespace tevorin::guard {

struct ListeningPort {
    util::UniqueFd socket; // listening; -1 when nothing could be bound
    std::uint16_t port = 0;
    std::string error;
};

ListeningPort bindListeningPort(std::uint16_t preferred);

} // namespace tevorin::guard
