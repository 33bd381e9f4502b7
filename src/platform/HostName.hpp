#pragma once
// The machine's name as the system reports it. Thread-safety: stateless; any thread.
#include <optional>
#include <string>

namespace tevorin::platform {

// gethostname(), or none when it fails or is empty.
std::optional<std::string> hostDisplayName();

} // namespace tevorin::platform
