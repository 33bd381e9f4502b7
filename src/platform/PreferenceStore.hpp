#pragma once
// Per-user preference store: typed values under dotted keys ("student.deviceID").
// Thread-safety: implementations are safe to use from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::platform {

class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;
    // Text under the key; none when absent or not text.
    virtual std::optional<std::string> string(std::string_view key) const = 0;
    // Boolean under the key; none when absent or not a Boolean.
    virtual std::optional<bool> boolean(std::string_view key) const = 0;
    // Writers return false when the value could not be stored durably.
    virtual bool setString(std::string_view key, std::string_view value) = 0;
    virtual bool setBool(std::string_view key, bool value) = 0;
    virtual bool remove(std::string_view key) = 0;
};

} // namespace tevorin::platform
