/*
 * Performs power-off or reboot through one mechanism per call. attempt first refuses everything
 * when the forbid variable is set, then goes either to logind over the system bus or to a command
 * through the shared ProcessRunner. Results separate notAvailable (no system bus, program not
 * found) from failure (the mechanism ran but refused or errored).
 */
#include "platform_linux/LinuxPowerControl.hpp"

#include "diag/DiagLog.hpp"
#include "platform_linux/SdBusConnection.hpp"

#include <cstdlib>
#include <cstring>

namespace tevorin::platform::linux_impl {

namespace {
// Microsecond bus timeout for logind's call, and millisecond limits for systemctl (30 s) and for
// pkexec waiting on a password (180 s).
constexpr std::chrono::milliseconds kCommandTimeout{30'000};
// pkexec waits for the user to type the administrator password.
constexpr std::chrono::milliseconds kPrivilegedTimeout{180'000};
constexpr std::uint64_t kLogindTimeoutMicros = 25'000'000;
} // namespace

LinuxPowerControl::LinuxPowerControl(std::shared_ptr<ProcessRunner> processes) : processes_(std::move(processes)) {}

// Only the exact value "1" forbids; "true", "yes" or an empty value do not.
bool LinuxPowerControl::isForbidden() {
    const char* value = std::getenv(kForbidVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

PowerAttemptResult LinuxPowerControl::attempt(PowerMechanism mechanism, PowerAction action) {
    // Checked before any bus call or process, for every mechanism.
    if (isForbidden()) {
        diag::DiagLog::log(std::string("電源操作已停用（") + kForbidVariable + "=1）");
        return PowerAttemptResult::failure(std::string("power actions are disabled by ") + kForbidVariable + "=1");
    }
    const bool shutDown = action == PowerAction::shutDown;
    switch (mechanism) {
    case PowerMechanism::sessionManager:
        return viaLogind(action);
    case PowerMechanism::serviceManager:
        return viaCommand({"systemctl", shutDown ? "poweroff" : "reboot"}, kCommandTimeout);
    case PowerMechanism::privilegedCommand: {
        // pkexec wants an absolute program path; shutdown lives in sbin, often outside a user's PATH.
        auto shutdownPath = processes_->findExecutable("shutdown");
        // The PATH lookup comes first, and each fixed path is tried only while nothing has been
        // found, so the first hit wins.
        for (const char* candidate : {"/usr/sbin/shutdown", "/sbin/shutdown"}) {
            if (!shutdownPath) shutdownPath = processes_->findExecutable(candidate);
        }
        if (!shutdownPath) return PowerAttemptResult::notAvailable();
        return viaCommand({"pkexec", *shutdownPath, shutDown ? "-h" : "-r", "now"}, kPrivilegedTimeout);
    }
    }
    // Reached only for a mechanism value outside the three handled cases.
    return PowerAttemptResult::notAvailable();
}

PowerAttemptResult LinuxPowerControl::viaLogind(PowerAction action) {
    std::string error;
    auto bus = SdBusConnection::open(SdBusConnection::Kind::system, &error);
    if (!bus) {
        diag::DiagLog::log("系統匯流排不可用：" + error);
        return PowerAttemptResult::notAvailable();
    }
    // The boolean argument is logind's interactive flag; false means logind will not ask for
    // authorisation and refuses instead, which comes back as a failure with the bus error text.
    auto reply = bus->call(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        action == PowerAction::shutDown ? "PowerOff" : "Reboot",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 0); }, &error, nullptr, kLogindTimeoutMicros);
    if (!reply) return PowerAttemptResult::failure(error);
    return PowerAttemptResult::success();
}

PowerAttemptResult LinuxPowerControl::viaCommand(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds timeout) {
    const auto result = processes_->run(argv, timeout);
    // Only a program that cannot be found counts as unavailable; a non-zero exit, a timeout or a
    // spawn error is a failure with its description.
    if (result.status == ProcessResult::Status::notFound) return PowerAttemptResult::notAvailable();
    if (result.succeeded()) return PowerAttemptResult::success();
    return PowerAttemptResult::failure(result.failureDescription());
}

} // namespace tevorin::platform::linux_impl
