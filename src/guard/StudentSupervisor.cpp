/*
 * Runs the student program as the session's user and restarts it. lookUpSession builds a Session
 * from the password database. start() forks, and in the child runChild() hands over the sockets,
 * drops to that user and executes the program with the environment from environmentFor(). The
 * guard's loop passes each reaped child to noteExit(), which clears pid_ only for the student,
 * while stop() ends the student itself. starts_ and lockBase_ count starts so that each student is
 * told its restarts since the last lock, and moveTo() resets both for a new session.
 */
#include "guard/StudentSupervisor.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tevorin::guard {

SessionLookup lookUpSession(const std::string& user, const std::string& display,
                            const std::optional<std::string>& xauthority) {
    // getpwnam_r puts the entry's strings in this buffer, and they are copied out before it goes
    // away. An entry that does not fit in 16 KiB makes the call fail, which is reported as "no
    // such user".
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || found == nullptr) return {std::nullopt, "no such user: " + user};
    if (found->pw_uid == 0) return {std::nullopt, "the student never runs as root"};
    Session session;
    session.uid = found->pw_uid;
    session.gid = found->pw_gid;
    session.user = found->pw_name;
    session.home = found->pw_dir;
    session.display = display;
    session.xauthority = xauthority;
    return {session, {}};
}

StudentSupervisor::StudentSupervisor(Config config) : config_(std::move(config)) {}

void StudentSupervisor::moveTo(Session session) {
    config_.session = std::move(session);
    // With both counters at zero, the first start in the new session reports 0 restarts.
    starts_ = 0;
    lockBase_ = 0;
}

std::vector<std::string> StudentSupervisor::environmentFor(const Config& config, pid_t child, int restarts) {
    const auto& session = config.session;
    // LISTEN_FDS follows the same rule as runChild. It is 1 for the port alone and 2 with the
    // instance socket. It is 3 only when the relay socket comes as well, so a relay socket without
    // an instance socket is neither counted nor handed over.
    std::vector<std::string> out{
        "HOME=" + session.home,
        "USER=" + session.user,
        "LOGNAME=" + session.user,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_SESSION_TYPE=" + session.type,
        "LISTEN_PID=" + std::to_string(child),
        "LISTEN_FDS=" + std::to_string(config.instanceSocket < 0 ? 1
                                       : config.relaySocket < 0  ? 2
                                                                 : 3),
        std::string(platform::kGuardRestartsVariable) + "=" + std::to_string(restarts),
    };
    if (!session.display.empty()) out.push_back("DISPLAY=" + session.display);
    if (session.xauthority) out.push_back("XAUTHORITY=" + *session.xauthority);
    if (session.waylandDisplay) out.push_back("WAYLAND_DISPLAY=" + *session.waylandDisplay);
    const std::string runtime = "/run/user/" + std::to_string(session.uid);
    struct stat st {};
    // The runtime folder and session bus are named only when /run/user/UID exists as a folder
    // owned by the session's uid.
    if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == session.uid) {
        out.push_back("XDG_RUNTIME_DIR=" + runtime);
        out.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    out.insert(out.end(), config.environment.begin(), config.environment.end());
    return out;
}

bool StudentSupervisor::start(std::string& error) {
    // For example, starts_ 3 and lockBase_ 1 tell this child 2; starts_ is raised only after the
    // fork succeeds.
    const int restarts = restartsSinceLock(); // the starts before this one, since the lock
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::strerror(errno);
        return false;
    }
    // runChild never returns. The child either becomes the program or exits with 126 (setup
    // failed) or 127 (exec failed).
    if (child == 0) runChild(restarts);
    pid_ = child;
    ++starts_;
    return true;
}

// In the child, which has only this thread: no locks are taken between fork and exec that another
// thread could have held.
void StudentSupervisor::runChild(int restarts) const {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL); // an ignored signal stays ignored across exec
    ::setsid();
    // The sockets become descriptors 3, 4 and 5 (copied out of the way first, so none overwrites
    // another); every other descriptor of the guard is close-on-exec.
    const int port = ::fcntl(config_.listeningSocket, F_DUPFD_CLOEXEC, 10);
    const int instance = config_.instanceSocket >= 0 ? ::fcntl(config_.instanceSocket, F_DUPFD_CLOEXEC, 10) : -1;
    const bool handsRelay = config_.instanceSocket >= 0 && config_.relaySocket >= 0;
    const int relay = handsRelay ? ::fcntl(config_.relaySocket, F_DUPFD_CLOEXEC, 10) : -1;
    // dup2 clears close-on-exec on its target, so only 3, 4 and 5 stay open across the exec.
    // Copying to 10 or above first matters because if the instance socket were descriptor 3,
    // dup2(port, 3) would close it before it was copied.
    if (port < 0 || ::dup2(port, 3) < 0) ::_exit(126);
    if (config_.instanceSocket >= 0 && (instance < 0 || ::dup2(instance, 4) < 0)) ::_exit(126);
    if (handsRelay && (relay < 0 || ::dup2(relay, 5) < 0)) ::_exit(126);
    const auto& session = config_.session;
    if (::getuid() == 0 || ::geteuid() == 0) {
        // initgroups and setgid must come before setuid, because once the uid is dropped the
        // groups can no longer be changed.
        if (::initgroups(session.user.c_str(), session.gid) != 0 || ::setgid(session.gid) != 0 ||
            ::setuid(session.uid) != 0)
            ::_exit(126);
        // Never keep a way back to root.
        if (::setuid(0) == 0) ::_exit(126);
    } else if (::getuid() != session.uid) {
        ::_exit(126);
    }
    // A home folder that cannot be entered falls back to /, and only when both fail does the child
    // exit.
    if (::chdir(session.home.c_str()) != 0 && ::chdir("/") != 0) ::_exit(126);
    // getpid() here is the child's own pid, which is what LISTEN_PID has to name.
    auto environment = environmentFor(config_, ::getpid(), restarts);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments{config_.program};
    arguments.insert(arguments.end(), config_.arguments.begin(), config_.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execve(config_.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

bool StudentSupervisor::noteExit(pid_t pid) {
    // The pid of any other child returns false and leaves pid_ as it was.
    if (!pid_ || *pid_ != pid) return false;
    pid_.reset();
    return true;
}

void StudentSupervisor::stop(double seconds) {
    if (!pid_) return;
    ::kill(*pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // The student is polled every 20 ms until the deadline. After SIGKILL the wait blocks, so
        // pid_ is cleared only once the child is reaped.
        if (::waitpid(*pid_, nullptr, WNOHANG) == *pid_) {
            pid_.reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(*pid_, SIGKILL);
    ::waitpid(*pid_, nullptr, 0);
    pid_.reset();
}

} // namespace tevorin::guard
