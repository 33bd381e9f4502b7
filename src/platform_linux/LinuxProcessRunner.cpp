/*
 * Runs external programs without a shell. findExecutable turns a name into an executable path. run
 * spawns the program with stdin on /dev/null, captures stdout and stderr through pipes, capped at
 * kMaxCapturedBytes each, and waits for exit or a deadline. spawnDetached double-forks a program
 * into its own session and reports only whether exec succeeded. Both resolve argv[0] before
 * creating any pipe or process, and both start the child with an empty signal mask and default
 * SIGPIPE.
 */
#include "platform_linux/LinuxProcessRunner.hpp"

#include "util/FileIO.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tevorin::platform::linux_impl {

namespace {

using util::errnoText;
using Fd = util::UniqueFd;

// O_CLOEXEC keeps these ends from leaking into programs that other threads spawn at the same time;
// only the dup2 copies made in the child survive exec. On failure the Fds are left untouched.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// The pointers refer into argv's strings, so argv must outlive and stay unchanged while they are
// used; the trailing null ends the list for exec.
std::vector<char*> pointerVector(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Directories and other non-regular files are rejected even when their execute bit is set.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Follows the shell convention: a child killed by SIGKILL (9) reports 137; any other status gives
// -1.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads what is available; false at end of stream or on error.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // Bytes beyond the cap are read and dropped, so the pipe keeps emptying and the child
            // never blocks on a full pipe. Example: with a cap of 10,000 and 9,000 bytes held, a
            // 4,096-byte read appends 1,000.
            const auto room =
                LinuxProcessRunner::kMaxCapturedBytes - std::min(into.size(), LinuxProcessRunner::kMaxCapturedBytes);
            into.append(buffer, std::min(static_cast<std::size_t>(n), room));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means the pipe is still open with nothing more for now (true); end of stream or
        // any other error returns false.
        return n < 0 && errno == EAGAIN;
    }
}

} // namespace

// A name with a slash, relative ones included, is checked as given. Otherwise PATH entries are
// tried in order, with a fallback list when PATH is unset. The loop runs while start equals the
// size, so a trailing empty entry is reached; for ":/bin" the empty first entry is skipped and
// "/bin" is tried.
std::optional<std::string> LinuxProcessRunner::findExecutable(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return name;
        return std::nullopt;
    }
    const char* pathVariable = std::getenv("PATH");
    const std::string searchPath = pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        auto end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        const std::string dir = searchPath.substr(start, end - start);
        // Relative PATH entries would make the result depend on our working folder.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = dir + "/" + name;
            if (isExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// An empty argv or an unresolvable program returns before any pipe or process exists, with only
// the error filled in.
ProcessResult LinuxProcessRunner::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    ProcessResult result;
    if (argv.empty()) {
        result.error = "empty command";
        return result;
    }
    const auto path = findExecutable(argv[0]);
    if (!path) {
        result.status = ProcessResult::Status::notFound;
        result.error = argv[0] + ": " + errnoText(ENOENT);
        return result;
    }
    Fd outRead, outWrite, errRead, errWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
        result.error = errnoText(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Our threads may block or ignore signals; the child starts with the defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags the mask and default-signal settings above are ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto args = pointerVector(argv);
    pid_t pid = -1;
    const int spawnError = posix_spawn(&pid, path->c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Our write ends must close right after the spawn; otherwise our own copies keep the pipes
    // open and drain never sees end of stream.
    outWrite.reset();
    errWrite.reset();
    if (spawnError != 0) {
        result.error = argv[0] + ": " + errnoText(spawnError);
        return result;
    }

    // Non-blocking reads let drain stop at EAGAIN instead of blocking inside a round.
    fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
    // A pidfd lets one poll() wait for output and exit together, with the deadline.
    Fd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true, exited = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // poll ignores negative descriptors, so closed pipes and an exited child drop out without
        // rebuilding the array.
        pollfd fds[3] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                         {errOpen ? errRead.get() : -1, POLLIN, 0},
                         {exited ? -1 : pidFd.get(), POLLIN, 0}};
        // Each round waits at most one second and then rechecks the deadline. A poll error other
        // than EINTR leaves the loop with exited false, and that path kills the child.
        const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) outOpen = drain(outRead.get(), result.standardOutput);
        if (fds[1].revents != 0) errOpen = drain(errRead.get(), result.standardError);
        if (fds[2].revents != 0) exited = true;
        if (pidFd.get() < 0 && !outOpen && !errOpen) exited = true; // no pidfd: the wait below blocks briefly
        // A grandchild may keep the pipes open after the child is gone: take what is there and stop.
        if (exited) {
            if (outOpen) drain(outRead.get(), result.standardOutput);
            if (errOpen) drain(errRead.get(), result.standardError);
            break;
        }
    }
    int status = 0;
    if (!exited) {
        // SIGKILL and then reaping leaves no zombie; output captured so far stays in the result.
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = ProcessResult::Status::timedOut;
        return result;
    }
    // After the pidfd reports exit this returns at once; without a pidfd it blocks until the child
    // ends.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = ProcessResult::Status::exited;
    result.exitCode = exitCodeOf(status);
    return result;
}

// Returns nullopt once exec has succeeded, or an error text; it never waits for the program
// itself.
std::optional<std::string> LinuxProcessRunner::spawnDetached(const std::vector<std::string>& argv,
                                                             const std::string& workingDirectory) {
    if (argv.empty()) return "empty command";
    const auto path = findExecutable(argv[0]);
    if (!path) return argv[0] + ": " + errnoText(ENOENT);

    // Everything the children need is prepared here: between fork and exec only
    // async-signal-safe calls are allowed in a threaded process.
    auto args = pointerVector(argv);
    const char* program = path->c_str();
    const char* folder = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
    Fd reportRead, reportWrite;
    if (!makePipe(reportRead, reportWrite)) return errnoText(errno);
    const int reportFd = reportWrite.get();

    const pid_t child = fork();
    if (child < 0) return errnoText(errno);
    if (child == 0) {
        // Report: {stage, errno}; stage 1 = chdir, 2 = exec, 3 = setsid or fork.
        auto fail = [reportFd](int stage) {
            int message[2] = {stage, errno};
            (void)!::write(reportFd, message, sizeof message);
            _exit(127);
        };
        // The first child starts a new session and exits right after forking, so the grandchild is
        // no session leader and is reparented away from us, leaving nothing for this process to
        // reap later.
        if (setsid() < 0) fail(3);
        const pid_t grandchild = fork();
        if (grandchild < 0) fail(3);
        if (grandchild > 0) _exit(0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &defaultAction, nullptr);
        // Only stdin is redirected; stdout and stderr stay those of this process.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            if (devNull != STDIN_FILENO) ::close(devNull);
        }
        if (folder != nullptr && chdir(folder) != 0) fail(1);
        execve(program, args.data(), environ);
        fail(2);
    }
    // Closing our write end is required: while we hold it, read would never see end of stream
    // after a successful exec.
    reportWrite.reset();
    int status = 0;
    // This waits only for the first child, which exits right after its fork, so it does not wait
    // for the program.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes on a successful exec (close-on-exec), so end of stream means started.
    int message[2] = {0, 0};
    ssize_t got = 0;
    do {
        got = ::read(reportRead.get(), message, sizeof message);
    } while (got < 0 && errno == EINTR);
    // A short read, including 0 at end of stream, means exec succeeded; stage 3 and unknown stages
    // fall to the default text.
    if (got != static_cast<ssize_t>(sizeof message)) return std::nullopt;
    switch (message[0]) {
    case 1:
        return "chdir " + workingDirectory + ": " + errnoText(message[1]);
    case 2:
        return *path + ": " + errnoText(message[1]);
    default:
        return errnoText(message[1]);
    }
}

} // namespace tevorin::platform::linux_impl
