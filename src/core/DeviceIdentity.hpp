#pragma once
// The node's identity: the device ID sent in every message and the default display name.
// Thread-safety: free functions; safe wherever the preference store is.
#include "platform/HostName.hpp"
#include "platform/PreferenceStore.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tevorin::core {

inline constexpr const char* kDeviceIDKey = "student.deviceID";

// Random version-4 UUID in canonical upper-case text (36 characters).
std::string makeUUIDText();

// "sim-" + name for named (simulated) students; else the stored ID; else a new UUID, stored.
std::string resolveDeviceID(const std::optional<std::string>& studentName, platform::PreferenceStore& preferences,
                            const std::function<std::string()>& makeUUID = makeUUIDText);

// The student name when given, else the host's name, else "Mac".
std::string defaultDeviceName(const std::optional<std::string>& studentName,
                              const std::function<std::optional<std::string>()>& hostName = platform::hostDisplayName);

} // namespace tevorin::core
