#pragma once
// Keeps one student program running in the session, as the session's user: started with the
// session's environment, the launch options and the guard's listening socket as descriptor 3 (the
// way systemd's socket activation hands one over), and started again after any exit.
// Thread-safety: one thread (the guard's loop); start() forks.
#include "platform/GuardHandOver.hpp"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::guard {

struct Session {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    std::string home;
    std::string display;
    std::optional<std::string> xauthority;
    // "x11" or "wayland".
    std::string type = "x11";
    std::optional<std::string> waylandDisplay;
    // logind's session ID; empty for a static session.
    std::string id;

    bool operator==(const Session&) const = default;
};

// The user's account, or an error line.
struct SessionLookup {
    std::optional<Session> session;
    std::string error;
};
SessionLookup lookUpSession(const std::string& user, const std::string& display,
                            const std::optional<std::string>& xauthority);

class StudentSupervisor {
public:
    // After an exit the student is started again this much later: soon enough that the lock is
    // back within a second, late enough that a student that cannot start does not spin.
    static constexpr double restartDelaySeconds = 0.1;
    // A student that ended this soon after its start (it cannot start, or someone kills it at once)
    // is started again after the longer delay, so the loop neither spins nor floods the log.
    static constexpr double quickExitSeconds = 2.0;
    static constexpr double quickExitRestartDelaySeconds = 0.5;

    struct Config {
        Session session;
        std::string program;
        std::vector<std::string> arguments;   // after the program's own name
        std::vector<std::string> environment; // NAME=VALUE, added last
        int listeningSocket = -1;
        // Handed over as descriptor 4 when set: the student's single-instance socket.
        int instanceSocket = -1;
        // Handed over as descriptor 5 when set (with the instance socket): the relay's own port.
        int relaySocket = -1;
    };

    explicit StudentSupervisor(Config config);

    // Another session: the next start runs there, counting restarts from zero.
    void moveTo(Session session);
    const Session& session() const { return config_.session; }

    // Forks and runs the student; false with the reason when the fork failed. An exec that fails
    // shows as an exit with status 127.
    bool start(std::string& error);
    // A reaped child: true when it was the student, which is then no longer running.
    bool noteExit(pid_t pid);
    // Asks the student to end and waits for it, then kills it when it takes longer than `seconds`.
    void stop(double seconds);

    std::optional<pid_t> pid() const { return pid_; }
    // Starts after the first one.
    int restarts() const { return starts_ > 0 ? starts_ - 1 : 0; }
    // A lock went up: the students started from now on count their restarts from here, so the
    // teacher sees those since the lock. Any thread.
    void markLockStart() { lockBase_.store(restarts()); }
    // What the next student is told: its restarts since the last lock (or the session's start).
    int restartsSinceLock() const { return std::max(0, starts_.load() - lockBase_.load()); }

    // The student's whole environment: nothing of the guard's own, the session's, the socket's
    // hand-over (LISTEN_PID is the child's own pid) and the restart count.
    static std::vector<std::string> environmentFor(const Config& config, pid_t child, int restarts);

private:
    [[noreturn]] void runChild(int restarts) const;

    Config config_;
    std::optional<pid_t> pid_;
    std::atomic<int> starts_{0};
    std::atomic<int> lockBase_{0};
};

} // namespace tevorin::guard
