#pragma once
// Child processes started from an argument vector, never through a shell, so no argument can
// change what runs. Thread-safety: implementations are safe from any thread; run() blocks the caller.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::platform {

struct ProcessResult {
    enum class Status {
        exited,      // `exitCode` holds the exit status (128 + signal when killed by a signal)
        timedOut,    // killed when the time was up
        notFound,    // the program is not installed
        spawnFailed, // `error` says why
    };
    Status status = Status::spawnFailed;
    int exitCode = -1;
    std::string standardOutput;
    std::string standardError;
    std::string error;

    bool succeeded() const { return status == Status::exited && exitCode == 0; }
    // One line for a log: what went wrong, in the child's own words when it wrote any.
    std::string failureDescription() const {
        auto firstLine = [](const std::string& text) {
            auto start = text.find_first_not_of(" \t\r\n");
            if (start == std::string::npos) return std::string();
            auto end = text.find_first_of("\r\n", start);
            auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            return line.substr(0, line.find_last_not_of(" \t") + 1);
        };
        switch (status) {
        case Status::notFound:
            return error.empty() ? "program not found" : error;
        case Status::spawnFailed:
            return error;
        case Status::timedOut:
            return "timed out";
        case Status::exited:
            break;
        }
        if (auto line = firstLine(standardError); !line.empty()) return line;
        if (auto line = firstLine(standardOutput); !line.empty()) return line;
        return "exit status " + std::to_string(exitCode);
    }
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Runs argv[0] (searched in PATH when it has no '/') and waits for it, at most `timeout`.
    // Both output streams are captured, each up to a fixed bound.
    virtual ProcessResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) = 0;

    // Starts a program that outlives us in its own session and is never waited for. Returns an
    // error description when it could not be started (not found, exec or chdir failed).
    virtual std::optional<std::string> spawnDetached(const std::vector<std::string>& argv,
                                                     const std::string& workingDirectory) = 0;

    // The full path of an executable: `name` itself when it holds a '/', else the first PATH hit.
    virtual std::optional<std::string> findExecutable(const std::string& name) const = 0;
};

} // namespace tevorin::platform
