#pragma once
// Cancellable one-shot and repeating timers whose handlers run on a chosen executor.
// Thread-safety: start and cancel are safe from any thread; after cancel() returns, a handler that
// has not started yet will not run (the check happens on the target executor).
#include "platform/Executor.hpp"

#include <memory>

namespace tevorin::platform {

class Timer {
public:
    virtual ~Timer() = default;
    // Replaces any earlier schedule of this timer.
    virtual void startOnce(double seconds, Task handler) = 0;
    virtual void startRepeating(double intervalSeconds, Task handler) = 0;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

class TimerFactory {
public:
    virtual ~TimerFactory() = default;
    virtual std::unique_ptr<Timer> makeTimer(ExecutorPtr executor) = 0;
};

} // namespace tevorin::platform
