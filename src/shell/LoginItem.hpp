#pragma once
// Starting the student at login, as the window's toggle sees it. The platform's implementation
// writes its own login entry; the window only asks, enables and disables.
// Thread-safety: the implementation's; the window calls enable() and disable() on its worker.
#include <optional>
#include <string>

namespace tevorin::shell {

class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual bool isEnabled() const = 0;
    // None on success, else the error's description.
    virtual std::optional<std::string> enable() = 0;
    // Never fails.
    virtual void disable() = 0;
};

} // namespace tevorin::shell
