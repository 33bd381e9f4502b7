#pragma once
// A cap on how many lines of one kind reach the diagnostic log per minute, so that lines a peer
// can cause at will (failed links, refused messages) cannot wash everything else out of it. The
// lines held back are counted, and the count is logged once the next minute begins.
// Thread-safety: allow() is safe from any thread.
#include <cstddef>
#include <mutex>
#include <string>

namespace tevorin::diag {

class LogRateLimit {
public:
    // `what` names the lines in the count: "另有 <N> 條<what>未記錄".
    LogRateLimit(int linesPerMinute, std::string what) : linesPerMinute_(linesPerMinute), what_(std::move(what)) {}

    // Whether one more line may be written at `nowSeconds` (a monotonic clock).
    bool allow(double nowSeconds);

private:
    const int linesPerMinute_;
    const std::string what_;
    std::mutex mutex_;
    double windowStart_ = -1e300;
    int linesInWindow_ = 0;
    std::size_t skipped_ = 0;
};

} // namespace tevorin::diag
