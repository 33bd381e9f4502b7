#pragma once
// Process-wide diagnostic file log. log() is safe from any thread and never waits for disk I/O.
#include <chrono>
#include <memory>
#include <string>

namespace tevorin::diag {

// Where log lines go. Implementations must return quickly from write() on any thread.
class DiagLogSink {
public:
    virtual ~DiagLogSink() = default;
    // `when` is the time of the call, not of the write.
    virtual void write(std::string message, std::chrono::system_clock::time_point when) = 0;
};

class DiagLog {
public:
    // Takes the current time, hands the line to the sink and returns at once. Control characters
    // and line separators are escaped and the line is bounded, so no text can forge another line.
    static void log(std::string message);
    // Replaces the process-wide sink. The program installs its own at start (the student its file
    // writer, the teacher tool standard error); with none installed lines are dropped.
    static void install(std::shared_ptr<DiagLogSink> sink);
    static std::shared_ptr<DiagLogSink> current();
};

} // namespace tevorin::diag
