#pragma once
// Power-off and reboot on Linux: the session manager is logind's PowerOff/Reboot over the system bus (no
// interactive authorisation), the service manager `systemctl poweroff|reboot`, the privileged command
// `pkexec shutdown -h|-r now` (polkit asks the user for a password). With TEVORIN_FORBID_POWER=1 in the
// environment every mechanism refuses, so test runs can never switch the machine off.
// Thread-safety: call from one thread at a time (the device worker strand); calls block.
#include "platform/PowerControl.hpp"
#include "platform/ProcessRunner.hpp"

#include <memory>

namespace tevorin::platform::linux_impl {

class LinuxPowerControl final : public PowerControl {
public:
    static constexpr const char* kForbidVariable = "TEVORIN_FORBID_POWER";

    explicit LinuxPowerControl(std::shared_ptr<ProcessRunner> processes);
    PowerAttemptResult attempt(PowerMechanism mechanism, PowerAction action) override;

    static bool isForbidden();

private:
    PowerAttemptResult viaLogind(PowerAction action);
    PowerAttemptResult viaCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

    std::shared_ptr<ProcessRunner> processes_;
};

} // namespace tevorin::platform::linux_impl
