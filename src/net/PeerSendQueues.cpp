/*
 * Paces the media of one link: the admit calls put video frames and audio packets into bounded
 * waiting queues, drain() hands them to hooks_.send within in-flight windows, and the completion
 * calls free window slots and drain again. Audio always goes before video. An H.264 keyframe
 * replaces the waiting inter frames. An inter frame that does not fit starts dropping inter frames
 * until the next keyframe and asks for one through hooks_.requestKeyframe. canSend() gates both
 * admitting and draining, and reset() forgets every queue and window.
 */
#include "net/PeerSendQueues.hpp"

namespace tevorin::net {
namespace {
// A null message counts as zero bytes, so the byte counters stay consistent for an empty keyframe
// slot.
std::size_t sizeOf(const PeerSendQueues::Message& message) {
    return message ? message->size() : 0;
}
// Clamps at zero, so a completion that arrives after reset() cannot wrap the unsigned counter.
void subtractClamped(std::size_t& value, std::size_t amount) {
    value = amount > value ? 0 : value - amount;
}
} // namespace

PeerSendQueues::PeerSendQueues(const platform::Clock& clock, Hooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}

void PeerSendQueues::admitFrame(Message wire, bool isKeyframe, bool isH264) {
    // A null frame, or one offered while the queue cannot send, is dropped silently.
    if (!wire || !canSend()) return;
    const std::size_t n = wire->size();
    if (!isH264) {
        // Not H.264: no keyframe logic, only room in waiting plus in flight together.
        if (pendingVideo_.size() + inFlightFrames_ < maxPendingVideoFrames) {
            queueVideo(std::move(wire));
            drain();
        }
        return;
    }
    if (isKeyframe) {
        // Waiting inter frames refer to older pictures; the keyframe makes them obsolete.
        pendingVideo_.clear();
        pendingVideoBytes_ = 0;
        // A newer keyframe replaces one that is still waiting; it is held outside the count and
        // byte bounds.
        pendingKeyframe_ = std::move(wire);
        awaitingKeyframe_ = false;
        drain();
        return;
    }
    // After an overflow, every inter frame is dropped until a keyframe arrives, since it would
    // refer to frames already lost.
    if (awaitingKeyframe_) return;
    if (pendingVideo_.size() < maxPendingVideoFrames && pendingVideoBytes_ + n <= maxPendingVideoBytes) {
        queueVideo(std::move(wire));
        drain();
        return;
    }
    // The overflowing frame itself is dropped as well.
    awaitingKeyframe_ = true;
    maybeRequestKeyframe();
}

void PeerSendQueues::admitMultiDisplayFrame(Message packet) {
    if (!packet || !canSend()) return;
    if (pendingVideo_.size() < maxPendingVideoFrames && pendingVideoBytes_ + packet->size() <= maxPendingVideoBytes) {
        queueVideo(std::move(packet));
        drain();
    }
}

void PeerSendQueues::admitAudio(Message packet) {
    if (!packet || !canSend()) return;
    // The oldest packets give way, so the newest one is always queued.
    while (pendingAudio_.size() >= maxPendingAudioPackets)
        pendingAudio_.pop_front();
    pendingAudio_.push_back(std::move(packet));
    drain();
}

void PeerSendQueues::videoCompleted(std::size_t bytes, bool succeeded) {
    subtractClamped(inFlightFrames_, 1);
    subtractClamped(inFlightBytes_, bytes);
    // A failed write does not drain; what waits goes out on the next admit or successful
    // completion.
    if (succeeded) drain();
}

void PeerSendQueues::audioCompleted(bool succeeded) {
    subtractClamped(audioInFlight_, 1);
    if (succeeded) drain();
}

void PeerSendQueues::drain() {
    if (!canSend()) return;
    while (!pendingAudio_.empty()) {
        // Audio is latency-critical: while its window is full, video waits as well.
        if (audioInFlight_ >= maxAudioInFlight) return;
        Message next = std::move(pendingAudio_.front());
        pendingAudio_.pop_front();
        ++audioInFlight_;
        if (hooks_.send) hooks_.send(Kind::audio, std::move(next));
    }
    if (pendingKeyframe_) {
        // A waiting keyframe holds back the inter frames behind it, so they never overtake it.
        if (!videoSlotFree(sizeOf(pendingKeyframe_))) return;
        sendVideo(std::move(pendingKeyframe_));
        pendingKeyframe_ = nullptr;
    }
    while (!pendingVideo_.empty() && videoSlotFree(sizeOf(pendingVideo_.front()))) {
        Message next = std::move(pendingVideo_.front());
        pendingVideo_.pop_front();
        subtractClamped(pendingVideoBytes_, sizeOf(next));
        sendVideo(std::move(next));
    }
}

void PeerSendQueues::reset() {
    inFlightFrames_ = 0;
    inFlightBytes_ = 0;
    audioInFlight_ = 0;
    pendingAudio_.clear();
    pendingVideo_.clear();
    pendingVideoBytes_ = 0;
    pendingKeyframe_ = nullptr;
    awaitingKeyframe_ = false;
}

bool PeerSendQueues::videoSlotFree(std::size_t bytes) const {
    if (inFlightFrames_ >= maxInFlightFrames) return false;
    // The byte bound applies to a second frame only: a lone frame of any size may go.
    if (inFlightFrames_ == 1 && inFlightBytes_ + bytes > maxInFlightBytes) return false;
    return true;
}

void PeerSendQueues::queueVideo(Message message) {
    pendingVideoBytes_ += message->size();
    pendingVideo_.push_back(std::move(message));
}

void PeerSendQueues::sendVideo(Message message) {
    ++inFlightFrames_;
    inFlightBytes_ += sizeOf(message);
    if (hooks_.send) hooks_.send(Kind::video, std::move(message));
}

void PeerSendQueues::maybeRequestKeyframe() {
    const double now = clock_.mediaSeconds();
    // The first request always goes; if the hook returns false, no time is stored, so the next
    // overflow asks again at once.
    if (lastKeyframeRequestTime_ && now - *lastKeyframeRequestTime_ < keyframeRequestInterval) return;
    if (hooks_.requestKeyframe && hooks_.requestKeyframe()) lastKeyframeRequestTime_ = now;
}

} // namespace tevorin::net
