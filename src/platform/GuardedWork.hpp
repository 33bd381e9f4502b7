#pragma once
// Work handed to another queue on behalf of an owner that may be gone by the time it runs.
// Thread-safety: call from any thread; the work runs where stated.
#include "platform/Executor.hpp"
#include "util/LifetimeGuard.hpp"

#include <memory>
#include <utility>

namespace tevorin::platform {

// The hop from a foreign thread to an owner's queue: `work(owner)` runs on `executor` only if the
// owner still lives by then.
template <class Owner, class Work> void postGuarded(Executor& executor, std::weak_ptr<Owner> owner, Work work) {
    executor.post([owner = std::move(owner), work = std::move(work)]() mutable {
        if (auto self = owner.lock()) work(*self);
    });
}

template <class Owner, class Work>
void postGuarded(const ExecutorPtr& executor, std::weak_ptr<Owner> owner, Work work) {
    postGuarded(*executor, std::move(owner), std::move(work));
}

// Blocking work for an owner on the main thread: `work` runs on the worker and its result reaches
// `then` on the main executor, both under the owner's guard, so neither runs once the owner is gone.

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
