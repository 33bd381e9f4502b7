#include "video/StudentVideoPipeline.hpp"

#include "diag/DiagLog.hpp"
#include "net/FzhvView.hpp"
#include "net/Fzt2View.hpp"
#include "net/StreamPackets.hpp"

#include <string>
#include <utility>

namespace tevorin::video {

namespace {

bool isJpeg(const std::vector<std::uint8_t>& data) {
    return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8;
}

bool isVideoPacket(const std::vector<std::uint8_t>& data) {
    return util::hasMagic(data, net::FzhvView::magic) || util::hasMagic(data, net::Fzt2View::magic) || isJpeg(data);
}

} // namespace

std::shared_ptr<StudentVideoPipeline> StudentVideoPipeline::create(Dependencies dependencies) {
    std::shared_ptr<StudentVideoPipeline> pipeline(new StudentVideoPipeline(std::move(dependencies)));
    // Set here rather than in the constructor because it needs the weak self.
    std::weak_ptr<StudentVideoPipeline> weak = pipeline;
    pipeline->decoder_->onDecodeError.connect([weak] {
        if (auto self = weak.lock()) self->postToDecodeQueue([](StudentVideoPipeline& p) { p.handleDecodeError(); });
    });
    return pipeline;
}

StudentVideoPipeline::StudentVideoPipeline(Dependencies dependencies)
    : decodeQueue_(std::move(dependencies.decodeQueue)), decoder_(std::move(dependencies.decoder)),
      stillImageDecoder_(std::move(dependencies.stillImageDecoder)),
      multicastVideo_(std::move(dependencies.multicastVideo)), clock_(dependencies.clock), timers_(dependencies.timers),
      deliveryGenerationProvider_(std::move(dependencies.deliveryGenerationProvider)),
      audioClockProvider_(std::move(dependencies.audioClockProvider)),
      onDecodedImage_(std::move(dependencies.onDecodedImage)) {}

StudentVideoPipeline::~StudentVideoPipeline() {
    if (syncTimer_) syncTimer_->cancel();
}

StudentVideoPipeline::StateSnapshot StudentVideoPipeline::readState() const {
    std::lock_guard lock(stateLock_);
    return {generation_, isAcceptingFrames_};
}

// Queued work holds the pipeline weakly: work that outlives it does nothing.
void StudentVideoPipeline::postToDecodeQueue(std::function<void(StudentVideoPipeline&)> work) {
    std::weak_ptr<StudentVideoPipeline> weak = weak_from_this();
    decodeQueue_->post([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// Any thread.
void StudentVideoPipeline::startUnicast() {
    start(StreamMode::unicast);
}

// Any thread.
void StudentVideoPipeline::startMulticast() {
    start(StreamMode::multicast);
}

void StudentVideoPipeline::start(StreamMode mode) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateLock_);
        isAcceptingFrames_ = true;
        generation = generation_;
    }
    const std::uint64_t kioskGen = deliveryGenerationProvider_();
    postToDecodeQueue(
        [mode, generation, kioskGen](StudentVideoPipeline& p) { p.applyStart(mode, generation, kioskGen); });
}

// Decode queue. Re-selecting the active mode keeps the decoder session and its kiosk generation.
void StudentVideoPipeline::applyStart(StreamMode mode, std::uint64_t generation, std::uint64_t kioskGen) {
    if (readState().generation != generation) return;
    if (isActive_ && activeMode_ == mode) return;
    clearSyncQueue();
    multicastVideo_->stop();
    activeMode_ = mode;
    hasValidReference_ = false;
    droppedPFramesWithoutRef_ = 0;
    lastKeyframeRequestTime_ = 0;
    isRefusingPictures_ = false;
    isActive_ = true;
    startDecoder(generation, kioskGen);
    if (mode == StreamMode::multicast) {
        std::weak_ptr<StudentVideoPipeline> weak = weak_from_this();
        // Runs on the receiver's thread; ingestFrame only enqueues. Anyone on the LAN can send to the
        // port: what cannot be a picture is dropped here, so a flood never fills the decode queue.
        multicastVideo_->startReceiver(multicast::kVideoPort, [weak](std::vector<std::uint8_t> data) {
            if (!isVideoPacket(data)) return;
            if (auto self = weak.lock()) self->ingestFrame(std::move(data), std::nullopt);
        });
    }
}

// Any thread.
void StudentVideoPipeline::stop() {
    {
        std::lock_guard lock(stateLock_);
        ++generation_;
        isAcceptingFrames_ = false;
    }
    postToDecodeQueue([](StudentVideoPipeline& p) { p.applyStop(); });
}

// Decode queue.
void StudentVideoPipeline::applyStop() {
    clearSyncQueue();
    isActive_ = false;
    activeMode_ = StreamMode::none;
    hasValidReference_ = false;
    activeDecodingTimestampUs_ = 0;
    droppedPFramesWithoutRef_ = 0;
    lastKeyframeRequestTime_ = 0;
    isRefusingPictures_ = false;
    multicastVideo_->stop();
    decoder_->stop();
}

// Any thread.
void StudentVideoPipeline::ingestFrame(std::vector<std::uint8_t> frame, std::optional<std::uint64_t> timestampUs) {
    const std::size_t bytes = frame.size();
    const bool overCount = queuedPackets_.fetch_add(1) >= maxQueuedPackets;
    const bool overBytes = queuedBytes_.fetch_add(bytes) + bytes > maxQueuedBytes;
    if (overCount || overBytes) {
        queuedPackets_.fetch_sub(1);
        queuedBytes_.fetch_sub(bytes);
        // A dropped packet may have been a reference for later ones.
        packetsLost_.store(true);
        return;
    }
    // The loss is applied in stream order: packets queued before it still decode.
    const bool lossBefore = packetsLost_.exchange(false);
    const std::uint64_t generation = readState().generation;
    const std::uint64_t kioskGen = deliveryGenerationProvider_();
    const std::uint64_t t = timestampUs.value_or(0);
    std::weak_ptr<StudentVideoPipeline> weak = weak_from_this();
    decodeQueue_->post([weak, data = std::move(frame), bytes, t, generation, kioskGen, lossBefore]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->queuedPackets_.fetch_sub(1);
        self->queuedBytes_.fetch_sub(bytes);
        // Queued before a stop: skipped without looking at it, so a stop ends a long backlog at once.
        if (self->readState().generation != generation) return;
        if (lossBefore) self->resetReference();
        self->handlePacket(std::move(data), t, generation, kioskGen);
    });
}

// Decode queue.
void StudentVideoPipeline::handlePacket(std::vector<std::uint8_t> data, std::uint64_t timestampUs,
                                        std::uint64_t generation, std::uint64_t kioskGen) {
    if (data.empty()) return;
    const StateSnapshot state = readState();
    if (state.generation != generation) return;

    if (auto tiered = net::Fzt2View::parse(data)) {
        if (timestampUs == 0) timestampUs = tiered->timestampUs;
        data = util::Bytes(tiered->inner.begin(), tiered->inner.end());
    }
    auto video = net::StreamPackets::unpackH264Frame(data);
    const bool jpeg = !video && isJpeg(data);

    if (isActive_) {
        if (!state.isAcceptingFrames) return;
    } else {
        if (video ? !video->key : !jpeg) return;
        std::uint64_t startGeneration = 0;
        {
            std::lock_guard lock(stateLock_);
            isAcceptingFrames_ = true;
            startGeneration = generation_;
        }
        activeMode_ = StreamMode::unicast;
        hasValidReference_ = false;
        isActive_ = true;
        droppedPFramesWithoutRef_ = 0;
        lastKeyframeRequestTime_ = 0;
        startDecoder(startGeneration, kioskGen);
        onFirstFrameArrived.emit();
    }

    if (video) {
        if (video->key) {
            std::optional<util::ByteView> sps;
            if (video->sps) sps = util::ByteView(*video->sps);
            if (!admitPicture(decoder_->declaredPictureSize(video->annexB, sps))) return;
        }
        if (hasValidReference_) {
            if (video->key) droppedPFramesWithoutRef_ = 0;
        } else if (!video->key) {
            if (++droppedPFramesWithoutRef_ >= 3) maybeRequestKeyframe();
            return;
        } else {
            hasValidReference_ = true;
            droppedPFramesWithoutRef_ = 0;
        }
        activeDecodingTimestampUs_ = timestampUs;
        std::optional<util::ByteView> sps;
        std::optional<util::ByteView> pps;
        if (video->sps) sps = util::ByteView(*video->sps);
        if (video->pps) pps = util::ByteView(*video->pps);
        decoder_->decode(video->annexB, video->key, sps, pps);
        return;
    }

    // JPEG pictures bypass the decoder and the keyframe gate.
    if (!admitPicture(stillImageDecoder_->declaredPictureSize(data))) return;
    auto image = stillImageDecoder_->decode(data);
    if (!image) return;
    const StateSnapshot after = readState();
    if (!after.isAcceptingFrames || after.generation != generation) return;
    deliver(std::move(*image), timestampUs, kioskGen, generation);
}

// Decode queue. A picture whose size cannot be read is left to its decoder, which refuses it too;
// only a picture of a size taken ends a burst, so junk between refusals cannot repeat the log line.
bool StudentVideoPipeline::admitPicture(std::optional<PictureSize> declared) {
    if (!declared) return true;
    if (isPictureSizeAllowed(*declared)) {
        isRefusingPictures_ = false;
        return true;
    }
    if (!isRefusingPictures_) {
        isRefusingPictures_ = true;
        diag::DiagLog::log("畫面尺寸 " + std::to_string(declared->width) + "x" + std::to_string(declared->height) +
                           " 超過上限（每邊 " + std::to_string(maxPictureSide) + "，總像素 " +
                           std::to_string(maxPicturePixels) + "），丟棄並等待下一關鍵幀");
    }
    // Refused like a lost packet: what follows it cannot decode until a keyframe the student can take.
    resetReference();
    maybeRequestKeyframe();
    return false;
}

// Decode queue. The handler is bound to the generations current when the session started.
void StudentVideoPipeline::startDecoder(std::uint64_t generation, std::uint64_t kioskGen) {
    std::weak_ptr<StudentVideoPipeline> weak = weak_from_this();
    decoder_->start([weak, generation, kioskGen](DecodedImage image) {
        if (auto self = weak.lock()) self->handleDecodedImage(std::move(image), generation, kioskGen);
    });
}

// Decode queue, inside decode().
void StudentVideoPipeline::handleDecodedImage(DecodedImage image, std::uint64_t generation, std::uint64_t kioskGen) {
    if (readState().generation != generation) return;
    const std::uint64_t timestampUs = activeDecodingTimestampUs_;
    if (readState().generation != generation) return;
    deliver(std::move(image), timestampUs, kioskGen, generation);
}

// Decode queue.
void StudentVideoPipeline::deliver(DecodedImage image, std::uint64_t timestampUs, std::uint64_t kioskGen,
                                   std::uint64_t pipelineGen) {
    const std::optional<std::uint64_t> audioClock = timestampUs == 0 ? std::nullopt : audioClockProvider_();
    if (!audioClock) {
        if (!pendingTimedFrames_.empty()) clearSyncQueue();
        onDecodedImage_(std::move(image), kioskGen);
        return;
    }
    // Both clocks are the sender's uptime in µs, so they compare directly.
    const auto ahead = static_cast<std::int64_t>(timestampUs - *audioClock);
    if (ahead > syncToleranceUs && ahead <= maxSyncHoldUs) {
        if (pendingTimedFrames_.size() >= maxSyncQueueFrames) pendingTimedFrames_.pop_front();
        pendingTimedFrames_.push_back({std::move(image), timestampUs, kioskGen, pipelineGen});
        armSyncTimer();
        return;
    }
    onDecodedImage_(std::move(image), kioskGen);
}

// Decode queue.
void StudentVideoPipeline::armSyncTimer() {
    if (syncTimer_) return;
    syncTimer_ = timers_.makeTimer(decodeQueue_);
    std::weak_ptr<StudentVideoPipeline> weak = weak_from_this();
    // The timer interface has no leeway setting; the platform's default slack stands in for 1 ms.
    syncTimer_->startRepeating(syncTickSeconds, [weak] {
        if (auto self = weak.lock()) self->onSyncTick();
    });
}

// Decode queue. Shows at most one frame per tick: the newest one that is due.
void StudentVideoPipeline::onSyncTick() {
    if (pendingTimedFrames_.empty()) {
        clearSyncQueue();
        return;
    }
    const StateSnapshot state = readState();
    if (!isActive_ || !state.isAcceptingFrames) {
        clearSyncQueue();
        return;
    }
    const std::optional<std::uint64_t> audioClock = audioClockProvider_();
    if (!audioClock) {
        // Audio went away: show the newest frame and drop the rest.
        std::optional<TimedVideoFrame> newest;
        if (pendingTimedFrames_.back().pipelineGen == state.generation) newest = std::move(pendingTimedFrames_.back());
        clearSyncQueue();
        if (newest) onDecodedImage_(std::move(newest->image), newest->kioskGen);
        return;
    }
    std::optional<TimedVideoFrame> due;
    while (!pendingTimedFrames_.empty()) {
        TimedVideoFrame& oldest = pendingTimedFrames_.front();
        if (oldest.pipelineGen != state.generation) {
            pendingTimedFrames_.pop_front();
            continue;
        }
        const auto ahead = static_cast<std::int64_t>(oldest.timestampUs - *audioClock);
        if (ahead > syncToleranceUs && ahead <= maxSyncHoldUs) break;
        due = std::move(oldest);
        pendingTimedFrames_.pop_front();
    }
    if (pendingTimedFrames_.empty()) clearSyncQueue();
    if (due) onDecodedImage_(std::move(due->image), due->kioskGen);
}

// Decode queue. Queued images are released unshown.
void StudentVideoPipeline::clearSyncQueue() {
    pendingTimedFrames_.clear();
    if (syncTimer_) {
        syncTimer_->cancel();
        syncTimer_.reset();
    }
}

// Decode queue.
void StudentVideoPipeline::resetReference() {
    hasValidReference_ = false;
    droppedPFramesWithoutRef_ = 0;
}

// Decode queue.
void StudentVideoPipeline::handleDecodeError() {
    resetReference();
    maybeRequestKeyframe();
}

// Decode queue. Throttled so a stream missing its reference asks at most every 1.5 s.
void StudentVideoPipeline::maybeRequestKeyframe() {
    if (!isActive_ || !readState().isAcceptingFrames) return;
    const double now = clock_.mediaSeconds();
    if (lastKeyframeRequestTime_ > 0 && now - lastKeyframeRequestTime_ < keyframeRequestCooldown) return;
    lastKeyframeRequestTime_ = now;
    onKeyframeNeeded.emit();
}

} // namespace tevorin::video
