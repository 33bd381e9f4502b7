#include "device/DisplayKeepAlive.hpp"

#include "platform/GuardedWork.hpp"

#include <utility>

namespace tevorin::device {

DisplayKeepAlive::DisplayKeepAlive(platform::ActivityInhibitor& inhibitor)
    // Not owned: the caller keeps it alive, and nothing is posted anywhere.
    : shared_(
          std::make_shared<Shared>(std::shared_ptr<platform::ActivityInhibitor>(std::shared_ptr<void>(), &inhibitor))) {
}

DisplayKeepAlive::DisplayKeepAlive(std::shared_ptr<platform::ActivityInhibitor> inhibitor, platform::ExecutorPtr worker)
    : shared_(std::make_shared<Shared>(std::move(inhibitor))), worker_(std::move(worker)) {}

void DisplayKeepAlive::engage() {
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->refCount;
    }
    schedule();
}

void DisplayKeepAlive::release() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->refCount > 0) --shared_->refCount;
    }
    schedule();
}

void DisplayKeepAlive::schedule() {
    if (!worker_) return reconcile(*shared_);
    {
        std::lock_guard lock(shared_->mutex);
        if (std::exchange(shared_->queued, true)) return;
    }
    platform::postGuarded(worker_, std::weak_ptr<Shared>(shared_), [](Shared& shared) { reconcile(shared); });
}

void DisplayKeepAlive::reconcile(Shared& shared) {
    std::lock_guard tokenLock(shared.tokenMutex);
    bool wanted = false;
    {
        std::lock_guard lock(shared.mutex);
        // Any change after this read posts another reconcile.
        shared.queued = false;
        wanted = shared.refCount > 0;
    }
    if (wanted && !shared.token) shared.token = shared.inhibitor->begin(kReason);
    if (!wanted) shared.token.reset();
    shared.asserted = shared.token != nullptr;
}

int DisplayKeepAlive::referenceCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->refCount;
}

bool DisplayKeepAlive::isAsserted() const {
    return shared_->asserted.load();
}

} // namespace tevorin::device
