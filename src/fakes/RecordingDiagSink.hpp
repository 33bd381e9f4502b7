#pragma once
// Captures diagnostic lines in memory so tests can assert on them. Thread-safe.
#include "diag/DiagLog.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace tevorin::platform::fake {

class RecordingDiagSink final : public diag::DiagLogSink {
public:
    void write(std::string message, std::chrono::system_clock::time_point) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(message));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a recording sink for the lifetime of a test and restores the previous one.
class ScopedDiagCapture {
public:
    ScopedDiagCapture() : sink_(std::make_shared<RecordingDiagSink>()), previous_(diag::DiagLog::current()) {
        diag::DiagLog::install(sink_);
    }
    ~ScopedDiagCapture() { diag::DiagLog::install(previous_); }
    ScopedDiagCapture(const ScopedDiagCapture&) = delete;
    ScopedDiagCapture& operator=(const ScopedDiagCapture&) = delete;
    RecordingDiagSink& sink() { return *sink_; }

private:
    std::shared_ptr<RecordingDiagSink> sink_;
    std::shared_ptr<diag::DiagLogSink> previous_;
};

} // namespace tevorin::platform::fake
