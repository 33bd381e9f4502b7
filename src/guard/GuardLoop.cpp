/*
 * Drives the guard synchronously: with the waited signals blocked, run() sleeps in sigtimedwait
 * until a signal arrives, kSessionPollSeconds pass or the next restart falls due. Each pass polls
 * the session source when a poll is due, moves the student when the active session differs, and
 * starts it once restartAt has passed. On SIGCHLD it reaps children and schedules a restart after
 * a short or a normal delay, chosen by how long the student lived. Hooks report the running pid
 * and the served session, stop restarts after an authorised quit and install a waiting release.
 */
#include "guard/GuardLoop.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace tevorin::guard {

namespace {

sigset_t waitedSignals() {
    sigset_t set;
    sigemptyset(&set);
    // The same set is blocked by blockSignals() and waited for by run(); sigtimedwait only
    // receives signals that are blocked, and any signal left unblocked would be delivered in the
    // usual way.
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, GuardLoop::kUpdateSignal})
        sigaddset(&set, signal);
    return set;
}

std::string describe(int status) {
    // For example, a student killed with SIGKILL reads "killed by signal 9", and one that calls
    // exit(1) reads "exit status 1".
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

} // namespace

GuardLoop::GuardLoop(StudentSupervisor& student, SessionSource& sessions, Log log, Hooks hooks)
    : student_(student), sessions_(sessions), log_(std::move(log)), hooks_(std::move(hooks)) {}

void GuardLoop::blockSignals() {
    const auto set = waitedSignals();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void GuardLoop::reapChildren(bool& studentEnded) {
    int status = 0;
    pid_t pid = 0;
    // Loops until no child has more to report, because several exits can arrive as one pending
    // SIGCHLD; -1 also reaps children other than the student, which noteExit() rejects.
    while ((pid = ::waitpid(-1, &status, WNOHANG | WUNTRACED)) > 0) {
        if (WIFSTOPPED(status)) {
            // A stopped student holds the port and answers nobody: it goes on at once.
            if (student_.pid() == pid) {
                ::kill(pid, SIGCONT);
                log_("tevorin-student was stopped (signal " + std::to_string(WSTOPSIG(status)) + "); continued");
            }
            continue;
        }
        if (!student_.noteExit(pid)) continue;
        noteStudent(0);
        studentEnded = true;
        // studentEnded is set even in this case, and run() checks mayRestart again before
        // scheduling anything.
        if (hooks_.mayRestart && !hooks_.mayRestart()) {
            log_("tevorin-student ended (" + describe(status) + ") after an authorised quit; not started again");
            continue;
        }
        log_("tevorin-student ended (" + describe(status) + "); starting it again");
    }
}

int GuardLoop::run() {
    using Clock = std::chrono::steady_clock;
    const auto after = [](double seconds) {
        return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    const auto set = waitedSignals();
    std::optional<Clock::time_point> restartAt;
    Clock::time_point startedAt = Clock::now();
    std::optional<Session> serving;
    bool served = false;
    Clock::time_point polledAt{};
    for (;;) {
        // served starts false, which forces a poll on the first pass; after that the source is
        // asked at most once per kSessionPollSeconds.
        if (!served || Clock::now() - polledAt >= std::chrono::duration<double>(kSessionPollSeconds)) {
            polledAt = Clock::now();
            auto active = sessions_.active();
            if (!served || active != serving) {
                if (student_.pid()) {
                    log_("the active session changed; stopping tevorin-student");
                    // The old student is stopped before moveTo(), so none keeps running in a
                    // session that is no longer served.
                    student_.stop(5.0);
                }
                serving = active;
                served = true;
                if (hooks_.sessionChanged) hooks_.sessionChanged(serving);
                if (serving) {
                    log_("serving " + serving->type + " session " + (serving->id.empty() ? "(static)" : serving->id) +
                         " of " + serving->user + (serving->display.empty() ? "" : " on " + serving->display));
                    student_.moveTo(*serving);
                    // Due now, so the student starts in this same pass.
                    restartAt = Clock::now();
                } else {
                    log_("no graphical session to serve");
                    restartAt.reset();
                }
            }
        }
        if (restartAt && Clock::now() >= *restartAt) {
            std::string error;
            if (student_.start(error)) {
                noteStudent(*student_.pid());
                log_("tevorin-student started (pid " + std::to_string(*student_.pid()) + ", restarts " +
                     std::to_string(student_.restarts()) + ")");
                restartAt.reset();
                startedAt = Clock::now();
            } else {
                log_("tevorin-student could not be started: " + error);
                // A failed start is tried again after the quick-exit delay, and restartAt stays
                // set until a start succeeds.
                restartAt = after(StudentSupervisor::quickExitRestartDelaySeconds);
            }
        }
        timespec timeout{static_cast<time_t>(kSessionPollSeconds), 0};
        // The wait is shorter than the poll interval only when a restart comes sooner: one due in
        // 0.3 s gives {0, 300000000}, and one already past is clamped to zero.
        if (restartAt && *restartAt - Clock::now() < std::chrono::duration<double>(kSessionPollSeconds)) {
            const auto left = std::max(Clock::duration::zero(), *restartAt - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        siginfo_t info{};
        // Returns -1 on timeout or interruption; that matches no branch below, and the loop goes
        // round again.
        const int signal = ::sigtimedwait(&set, &info, &timeout);
        if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) {
            log_("stopping");
            student_.stop(5.0);
            return 0;
        }
        if (signal == kUpdateSignal && hooks_.installUpdate) {
            if (student_.pid()) {
                log_("a checked release waits; stopping tevorin-student to install it");
                student_.stop(5.0);
                noteStudent(0);
            }
            hooks_.installUpdate();
            // The student restarts at once after the install, unless no session is served or an
            // authorised quit forbids it.
            if (serving && (!hooks_.mayRestart || hooks_.mayRestart())) restartAt = Clock::now();
        }
        if (signal == SIGCHLD) {
            bool studentEnded = false;
            reapChildren(studentEnded);
            if (studentEnded && serving && (!hooks_.mayRestart || hooks_.mayRestart())) {
                const std::chrono::duration<double> lived = Clock::now() - startedAt;
                // A student that lived less than quickExitSeconds waits
                // quickExitRestartDelaySeconds before the next start, and any other waits
                // restartDelaySeconds.
                restartAt = after(lived.count() < StudentSupervisor::quickExitSeconds
                                      ? StudentSupervisor::quickExitRestartDelaySeconds
                                      : StudentSupervisor::restartDelaySeconds);
            }
        }
    }
}

} // namespace tevorin::guard
