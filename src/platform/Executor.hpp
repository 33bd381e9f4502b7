#pragma once
// A place to run work: the main thread, a serial queue (strand) or a test's manual queue.
// Thread-safety: post() is safe from any thread; tasks of one executor never run concurrently
// unless the implementation says so.
#include <functional>
#include <memory>

namespace tevorin::platform {

using Task = std::function<void()>;

class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(Task task) = 0;
};

using ExecutorPtr = std::shared_ptr<Executor>;

} // namespace tevorin::platform
