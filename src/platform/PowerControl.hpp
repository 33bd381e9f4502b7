#pragma once
// Power-off and reboot requests, one mechanism at a time; the caller owns the order and the texts.
// Thread-safety: implementations may block (the last mechanism waits for a password) and are
// called from one thread at a time: the device worker strand, never the main thread.
#include <array>
#include <string>

namespace tevorin::platform {

enum class PowerAction { shutDown, restart };

// The ways to switch the machine off or restart it, from the quietest to the one that asks.
enum class PowerMechanism {
    sessionManager,    // the session manager's request, no interactive authorisation
    serviceManager,    // the service manager's command
    privilegedCommand, // the privileged command that asks the user for a password
};

// The order the chain tries them in.
inline constexpr std::array<PowerMechanism, 3> kPowerMechanismOrder = {
    PowerMechanism::sessionManager, PowerMechanism::serviceManager, PowerMechanism::privilegedCommand};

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
    virtual ~PowerControl() = default;
    virtual PowerAttemptResult attempt(PowerMechanism mechanism, PowerAction action) = 0;
};

} // namespace tevorin::platform
