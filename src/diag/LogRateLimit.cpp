/*
 * Counts lines in fixed 60-second windows under a mutex. The first call of a new window resets the
 * count and takes the number held back in the previous one, which is logged only after unlocking.
 */
#include "diag/LogRateLimit.hpp"

#include "diag/DiagLog.hpp"

#include <utility>

namespace tevorin::diag {

bool LogRateLimit::allow(double nowSeconds) {
    std::size_t skipped = 0;
    {
        std::lock_guard lock(mutex_);
        if (nowSeconds - windowStart_ >= 60) {
            windowStart_ = nowSeconds;
            linesInWindow_ = 0;
            skipped = std::exchange(skipped_, 0);
        }
        if (linesInWindow_ >= linesPerMinute_) {
            ++skipped_;
            return false;
        }
        ++linesInWindow_;
    }
    if (skipped > 0) DiagLog::log("另有 " + std::to_string(skipped) + " 條" + what_ + "未記錄");
    return true;
}

} // namespace tevorin::diag
