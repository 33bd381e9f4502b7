#include "kiosk/QuitGuard.hpp"

namespace tevorin::kiosk {

bool QuitGuard::shouldAllowQuit(const std::string& appName, bool hasConfigured, const Verifier& verifier,
                                const std::string& notConfiguredHint) {
    // Log-out, restart and shut-down are never held up.
    if (isAuthorizedToQuit() || isSystemPowerOffRequest()) return true;
    if (hasConfigured) return verifyWithPrompt(appName, verifier);
    prompter_.showCannotQuit(notConfiguredHint);
    return false;
}

bool QuitGuard::verifyWithPrompt(const std::string& appName, const Verifier& verifier) {
    const auto entered = prompter_.askQuitPassword(appName);
    if (!entered) return false;
    if (verifier && verifier(*entered)) return true;
    // No retry loop: the user starts the quit again.
    prompter_.showWrongPassword();
    return false;
}

} // namespace tevorin::kiosk
