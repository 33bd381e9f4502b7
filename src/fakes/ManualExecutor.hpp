#pragma once
// A queue that runs nothing until the test pumps it: the main thread of unit tests.
// Thread-safety: post() from any thread; pump from one thread.
#include "platform/Executor.hpp"

#include <deque>
#include <mutex>

namespace tevorin::platform::fake {

class ManualExecutor final : public Executor {
public:
    void post(Task task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // Runs the tasks queued before the call; returns how many ran.
    std::size_t runPending() {
        std::deque<Task> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(tasks_);
        }
        for (auto& task : batch)
            task();
        return batch.size();
    }
    // Runs until nothing is queued, including tasks posted by tasks.
    std::size_t runUntilIdle() {
        std::size_t total = 0;
        while (std::size_t ran = runPending())
            total += ran;
        return total;
    }
    std::size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
};

} // namespace tevorin::platform::fake
