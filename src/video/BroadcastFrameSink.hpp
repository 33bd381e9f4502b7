#pragma once
// Hands decoded broadcast images to the main thread: drops images of a cleared stream (delivery
// generation) and coalesces, so however fast images arrive the main thread applies only the newest
// one and at most one hand-over is queued at a time. A desktop shell observes it to draw the image.
// Thread-safety: deliverDecodedImage and currentDeliveryGeneration from any thread; the rest on the
// main executor.
#include "platform/Executor.hpp"
#include "util/Signal.hpp"
#include "video/DecodedImage.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tevorin::video {

class BroadcastFrameSink : public std::enable_shared_from_this<BroadcastFrameSink> {
public:
    static std::shared_ptr<BroadcastFrameSink> create(platform::ExecutorPtr mainExecutor);

    // Any thread. An image whose generation differs from the current one is dropped; with no
    // generation the image is always accepted.
    void deliverDecodedImage(video::DecodedImage image, std::optional<std::uint64_t> generation);
    // Any thread.
    std::uint64_t currentDeliveryGeneration() const;
    // Main executor. Invalidates images in flight and blanks the picture.
    void clearBroadcastImage();

    // Main executor: the image shown now, and whether one has been applied since the last clear.
    const std::optional<video::DecodedImage>& latestImage() const { return latestImage_; }
    bool hasBroadcastFrame() const { return hasBroadcastFrame_; }

    // Main executor, after every change of latestImage().
    util::Signal<> onImageChanged;

private:
    explicit BroadcastFrameSink(platform::ExecutorPtr mainExecutor) : mainExecutor_(std::move(mainExecutor)) {}

    // Main executor.
    void applyPendingImage();
    void applyImage(video::DecodedImage image);

    platform::ExecutorPtr mainExecutor_;

    mutable std::mutex frameDeliveryLock_; // guards the next four fields
    // At most one image waits: a newer one replaces it, so the hand-over queue is bounded by one.
    std::optional<video::DecodedImage> pendingImage_;
    std::uint64_t pendingImageGeneration_ = 0;
    std::uint64_t deliveryGeneration_ = 0;
    bool frameDeliveryScheduled_ = false;

    // Main executor only.
    std::optional<video::DecodedImage> latestImage_;
    bool hasBroadcastFrame_ = false;
};

} // namespace tevorin::video
