#include "device/DisplayKeepAlive.hpp"

namespace tevorin::device {

DisplayKeepAlive::DisplayKeepAlive(platform::ActivityInhibitor& inhibitor) : inhibitor_(inhibitor) {}

void DisplayKeepAlive::engage() {
    std::lock_guard lock(mutex_);
    ++refCount_;
    if (!token_) token_ = inhibitor_.begin(kReason);
}

void DisplayKeepAlive::release() {
    std::lock_guard lock(mutex_);
    const int before = refCount_;
    if (refCount_ > 0) --refCount_;
    if (before <= 1) token_.reset();
}

int DisplayKeepAlive::referenceCount() const {
    std::lock_guard lock(mutex_);
    return refCount_;
}

bool DisplayKeepAlive::isAsserted() const {
    std::lock_guard lock(mutex_);
    return token_ != nullptr;
}

} // namespace tevorin::device
