#pragma once
// Power-off and reboot requests, one mechanism at a time; the caller owns the order and the texts.
// Thread-safety: implementations may block and are called from one thread at a time (the main thread).
#include <string>

namespace tevorin::platform {

enum class PowerAction { shutDown, restart };

struct PowerAttemptResult {
    enum class Outcome {
        succeeded,
        unavailable, // the mechanism cannot be used at all here (no bus, no binary): the chain ends
        failed,      // the mechanism ran and refused; `description` says why
    };
    Outcome outcome = Outcome::failed;
    std::string description;

    static PowerAttemptResult success() { return {Outcome::succeeded, {}}; }
    static PowerAttemptResult notAvailable() { return {Outcome::unavailable, {}}; }
    static PowerAttemptResult failure(std::string why) { return {Outcome::failed, std::move(why)}; }
};

class PowerControl {
public:
    // Mechanisms in the order they are tried: 0 = the session manager's request, 1 = the service
    // manager's command, 2 = the privileged command that asks the user for a password.
    static constexpr int kMechanismCount = 3;

    virtual ~PowerControl() = default;
    virtual PowerAttemptResult attempt(int mechanism, PowerAction action) = 0;
};

} // namespace tevorin::platform
