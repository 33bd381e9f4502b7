#pragma once
// The guard's one loop: it waits for signals only (a child's exit or stop, a request to stop),
// starts the student again restartDelaySeconds after every exit and continues it after every stop. The guard has one
// thread; nothing here waits on the network or on the student. Thread-safety: run() on the guard's only thread, with
// SIGCHLD, SIGTERM, SIGINT and SIGHUP blocked.
#include "guard/StudentSupervisor.hpp"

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
    };
    GuardLoop(StudentSupervisor& student, Log log, Hooks hooks = {});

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
    Log log_;
    Hooks hooks_;
};

} // namespace tevorin::guard
