/*
 * Hands decoded images from any thread to the main executor through one locked pending slot.
 * deliverDecodedImage overwrites the slot and posts a hop only when none is queued.
 * applyPendingImage empties the slot and applies the image unless clearBroadcastImage bumped the
 * generation in the meantime.
 */
#include "video/BroadcastFrameSink.hpp"

#include <utility>

namespace tevorin::video {

std::shared_ptr<BroadcastFrameSink> BroadcastFrameSink::create(platform::ExecutorPtr mainExecutor) {
    // The constructor is private, so plain new stands in for make_shared; creating sinks here
    // keeps each one owned by a shared_ptr, which weak_from_this needs.
    return std::shared_ptr<BroadcastFrameSink>(new BroadcastFrameSink(std::move(mainExecutor)));
}

// Any thread.
void BroadcastFrameSink::deliverDecodedImage(video::DecodedImage image, std::optional<std::uint64_t> generation) {
    {
        std::lock_guard lock(frameDeliveryLock_);
        if (generation && *generation != deliveryGeneration_) return;
        pendingImage_ = std::move(image);
        // Recording the current generation lets a later clear make even an untagged image stale
        // before its hop runs.
        pendingImageGeneration_ = deliveryGeneration_;
        // The hop already queued will apply this newer image.
        if (frameDeliveryScheduled_) return;
        frameDeliveryScheduled_ = true;
    }
    std::weak_ptr<BroadcastFrameSink> weak = weak_from_this();
    // The hop holds only a weak pointer, so if the sink is destroyed before the hop runs, the hop
    // simply does nothing.
    mainExecutor_->post([weak] {
        if (auto self = weak.lock()) self->applyPendingImage();
    });
}

// Any thread.
std::uint64_t BroadcastFrameSink::currentDeliveryGeneration() const {
    std::lock_guard lock(frameDeliveryLock_);
    return deliveryGeneration_;
}

// Main executor.
void BroadcastFrameSink::applyPendingImage() {
    std::optional<video::DecodedImage> image;
    bool current = false;
    {
        std::lock_guard lock(frameDeliveryLock_);
        image = std::exchange(pendingImage_, std::nullopt);
        current = pendingImageGeneration_ == deliveryGeneration_;
        // The flag is reset in the same locked step that takes the image, so anything delivered
        // after this point schedules a new hop.
        frameDeliveryScheduled_ = false;
    }
    // A clear between acceptance and this hop makes the image stale.
    if (image && current) applyImage(std::move(*image));
}

// Main executor.
void BroadcastFrameSink::applyImage(video::DecodedImage image) {
    latestImage_ = std::move(image);
    hasBroadcastFrame_ = true;
    onImageChanged.emit();
}

// Main executor.
void BroadcastFrameSink::clearBroadcastImage() {
    {
        std::lock_guard lock(frameDeliveryLock_);
        ++deliveryGeneration_;
        pendingImage_.reset();
    }
    const bool changed = latestImage_.has_value();
    latestImage_.reset();
    hasBroadcastFrame_ = false;
    if (changed) onImageChanged.emit();
}

} // namespace tevorin::video
