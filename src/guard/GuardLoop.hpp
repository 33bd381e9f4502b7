#pragma once
// The guard's one loop: it waits for signals (a child's exit or stop, a request to stop) and asks
// about the active session once a second; it starts the student again restartDelaySeconds after
// every exit, continues it after every stop and moves it when the active session changes. The guard has one
// thread; nothing here waits on the network or on the student. Thread-safety: run() on the guard's only thread, with
// SIGCHLD, SIGTERM, SIGINT, SIGHUP and SIGUSR1 blocked.
#include "guard/SessionSource.hpp"
#include "guard/StudentSupervisor.hpp"

#include <csignal>
#include <functional>
#include <string>

namespace tevorin::guard {

class GuardLoop {
public:
    using Log = std::function<void(const std::string&)>;
    struct Hooks {
        // The student now running (its pid), or 0 when none is.
        std::function<void(pid_t)> studentChanged;
        // False after an authorised quit: the student is then not started again.
        std::function<bool()> mayRestart;
        // The session served from now on (none: no student runs), after the old one's student ended.
        std::function<void(const std::optional<Session>&)> sessionChanged;
        // Called on SIGUSR1 (kUpdateSignal): a checked release waits. The student is stopped, this
        // puts the release in place, and the student is started again with the same options.
        std::function<void()> installUpdate;
    };
    // Raised by whoever has a release ready, from any thread.
    static constexpr int kUpdateSignal = SIGUSR1;
    // How often the session source is asked whether the active session changed.
    static constexpr double kSessionPollSeconds = 1.0;

    GuardLoop(StudentSupervisor& student, SessionSource& sessions, Log log, Hooks hooks = {});

    // Blocks the signals it waits for; call before any other thread exists.
    static void blockSignals();
    // Runs until SIGTERM, SIGINT or SIGHUP; then stops the student. The process exit code.
    int run();

private:
    void reapChildren(bool& studentEnded);

    void noteStudent(pid_t pid) const {
        if (hooks_.studentChanged) hooks_.studentChanged(pid);
    }

    StudentSupervisor& student_;
    SessionSource& sessions_;
    Log log_;
    Hooks hooks_;
};

} // namespace tevorin::guard
