#pragma once
// Lets work queued on another thread reach its owner's members safely: the work runs under the
// guard, and the owner's destructor calls close(), which waits for work that is running and turns
// away the rest. Held by shared_ptr, so queued work can keep it past its owner.
// Thread-safety: every member is safe from any thread.
#include <mutex>

namespace tevorin::util {

class LifetimeGuard {
public:
    // Runs `work` unless closed; false when it did not run.
    template <class Work> bool run(Work&& work) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        work();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    bool closed_ = false;
};

} // namespace tevorin::util
