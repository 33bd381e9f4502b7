#pragma once
// Starts a program with its own environment and reads its standard output line by line,
// with deadlines instead of sleeps. For black-box tests of our binaries.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace tevorin::test_support {

class ChildProcess {
public:
    // Standard input is /dev/null; `mergeStderr` sends standard error into the same pipe.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 bool mergeStderr = false) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
        // Entries of extraEnv replace inherited ones of the same name (getenv takes the first).
        std::vector<std::string> env;
        auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            bool replaced = false;
            for (const auto& extra : extraEnv)
                replaced = replaced || nameOf(extra) == nameOf(entry);
            if (!replaced) env.push_back(entry);
        }
        for (const auto& e : extraEnv)
            env.push_back(e);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        if (mergeStderr) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        readFd_ = pipeFds[0];
        if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (readFd_ >= 0) ::close(readFd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output, or none when the deadline passes or the stream ends.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{readFd_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(readFd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // Reads lines until `count` lines seen so far contain `needle`; every line is kept in seen().
    bool waitForLine(const std::string& needle, std::chrono::milliseconds timeout, int count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int found = 0;
        for (const auto& line : seen_)
            found += line.find(needle) != std::string::npos ? 1 : 0;
        while (found < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto line = readLine(left);
            if (!line) return false;
            seen_.push_back(*line);
            found += line->find(needle) != std::string::npos ? 1 : 0;
        }
        return true;
    }
    const std::vector<std::string>& seen() const { return seen_; }

    // Runs a program to completion and returns (exit status, standard output).
    static std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                           std::chrono::milliseconds timeout, bool mergeStderr = false) {
        ChildProcess child(argv, env, mergeStderr);
        std::string output;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            output += *line + "\n";
        }
        auto status = child.waitForExit(std::chrono::milliseconds(2000));
        return {status.value_or(-1), output};
    }

    // Exit status, or none if the process is still running at the deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            // Wake on output or end of stream; otherwise re-check every few milliseconds.
            pollfd pfd{readFd_, POLLIN, 0};
            if (::poll(&pfd, 1, 5) > 0) {
                char chunk[4096];
                const ssize_t n = ::read(readFd_, chunk, sizeof chunk);
                if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
    bool exited_ = false;
    std::string buffer_;
    std::vector<std::string> seen_;
};

} // namespace tevorin::test_support
