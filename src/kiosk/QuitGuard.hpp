#pragma once
// Decides whether the program may quit: always for system power-off and quits the program
// authorised itself, otherwise only with the administrator password.
// Thread-safety: the flag is atomic; the decisions run on the main thread (they show dialogs).
#include "kiosk/QuitPrompter.hpp"

#include <atomic>
#include <functional>
#include <string>

namespace tevorin::kiosk {

class QuitGuard {
public:
    using Verifier = std::function<bool(const std::string&)>;

    // `isSystemPowerOff` tells whether the current quit comes from log-out, restart or shut-down.
    QuitGuard(QuitPrompter& prompter, std::function<bool()> isSystemPowerOff)
        : prompter_(prompter), isSystemPowerOff_(std::move(isSystemPowerOff)) {}

    bool isAuthorizedToQuit() const { return authorized_.load(); }
    // One way only: once authorised, the process stays authorised.
    void authorizeQuit() { authorized_.store(true); }
    bool isSystemPowerOffRequest() const { return isSystemPowerOff_ && isSystemPowerOff_(); }

    bool shouldAllowQuit(const std::string& appName, bool hasConfigured, const Verifier& verifier,
                         const std::string& notConfiguredHint);
    bool verifyWithPrompt(const std::string& appName, const Verifier& verifier);

private:
    QuitPrompter& prompter_;
    std::function<bool()> isSystemPowerOff_;
    std::atomic<bool> authorized_{false};
};

} // namespace tevorin::kiosk
