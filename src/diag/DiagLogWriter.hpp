#pragma once
// The diagnostic log file writer: formats and appends lines on its own serial queue
// ("tevorin.diaglog.io"), keeps the file handle open, and rotates once at 5 MiB.
// Thread-safety: write() is safe from any thread; everything else happens on the serial executor.
#include "diag/DiagLog.hpp"
#include "platform/Executor.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tevorin::diag {

class DiagLogWriter final : public DiagLogSink, public std::enable_shared_from_this<DiagLogWriter> {
public:
    static constexpr std::uint64_t kRotationThreshold = 5'242'880;
    // Lines waiting for the disk at most; beyond this a burst is dropped rather than queued without bound.
    static constexpr std::size_t kMaxPendingLines = 16'384;

    struct Options {
        std::string logPath;
        std::string processName;
        std::uint64_t rotationThreshold = kRotationThreshold;
        // Fixed UTC offset for timestamps; none = the machine's local time zone.
        std::optional<int> utcOffsetSeconds;
        // Folder created (0700) before the first file is made; empty = none.
        std::string folderToCreate;
    };

    DiagLogWriter(Options options, platform::ExecutorPtr serialExecutor);
    ~DiagLogWriter() override;

    void write(std::string message, std::chrono::system_clock::time_point when) override;

    std::string rotatedLogPath() const { return options_.logPath + ".1"; }
    std::uint64_t droppedLines() const { return dropped_.load(); }
    std::size_t pendingLines() const { return pending_.load(); }

    // "[process] [timestamp] message\n"
    static std::string formatLine(const std::string& processName, const std::string& message,
                                  std::chrono::system_clock::time_point when, std::optional<int> utcOffsetSeconds);
    // ISO 8601 with milliseconds and ":" in the zone offset, "Z" for UTC.
    static std::string formatTimestamp(std::chrono::system_clock::time_point when, std::optional<int> utcOffsetSeconds);

    // $XDG_STATE_HOME/tevorin/Tevorin-diag.log, the process name from /proc.
    static Options defaultOptions();

private:
    void writeLine(const std::string& line); // serial executor only
    void rotate();
    bool appendToCached(const std::string& line);
    void closeCached();

    Options options_;
    platform::ExecutorPtr executor_;
    int cachedFd_ = -1; // serial executor only
    std::atomic<std::size_t> pending_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace tevorin::diag
