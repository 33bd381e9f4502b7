#pragma once
// Blocking work for an owner on the main thread: `work` runs on the worker and its result reaches
// `then` on the main executor, both under the owner's guard, so neither runs once the owner is gone.
// Thread-safety: call from any thread; `work` and `then` run where stated.
#include "platform/Executor.hpp"
#include "util/LifetimeGuard.hpp"

#include <memory>
#include <utility>

namespace tevorin::platform {

template <class Work, class Then>
void runGuarded(std::shared_ptr<util::LifetimeGuard> guard, Executor& worker, ExecutorPtr main, Work work, Then then) {
    worker.post(
        [guard = std::move(guard), main = std::move(main), work = std::move(work), then = std::move(then)]() mutable {
            guard->run([&] {
                main->post([guard, result = work(), then = std::move(then)]() mutable {
                    guard->run([&] { then(std::move(result)); });
                });
            });
        });
}

} // namespace tevorin::platform
