#pragma once
// The student started at login and started again whenever it exits.
// Thread-safety: calls read and write small files; one thread at a time, on a worker strand.
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::platform {

class LoginItem {
public:
    // What enable() answers when the running program's own file cannot be found.
    static constexpr std::string_view kNoExecutableError = "無法定位 App 可執行檔";

    virtual ~LoginItem() = default;
    virtual bool isEnabled() const = 0;
    // Installs (or rewrites) and enables the item; the reason when that failed.
    virtual std::optional<std::string> enable() = 0;
    // Removes the item; errors are ignored.
    virtual void disable() = 0;
};

} // namespace tevorin::platform
