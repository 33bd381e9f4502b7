#include "diag/DiagLog.hpp"

#include "util/Text.hpp"

#include <atomic>
#include <mutex>

namespace tevorin::diag {

namespace {
std::mutex g_mutex;
std::shared_ptr<DiagLogSink> g_sink;
} // namespace

void DiagLog::log(std::string message) {
    // Lines carry network text (names, tags, payloads): one escaped, bounded line, as in the in-app log.
    message = text::escapeForLogLine(message, text::kMaxLogLineBytes - text::kCutMark.size());
    auto when = std::chrono::system_clock::now();
    std::shared_ptr<DiagLogSink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    if (sink) sink->write(std::move(message), when);
}

void DiagLog::install(std::shared_ptr<DiagLogSink> sink) {
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

std::shared_ptr<DiagLogSink> DiagLog::current() {
    std::lock_guard lock(g_mutex);
    return g_sink;
}

} // namespace tevorin::diag
