#pragma once
// Media send flow control of one peer link: at most two video messages in flight (the second only
// within 256 KiB together), at most two waiting, a waiting keyframe that replaces stale inter
// frames, a keyframe request at most every 2 s after a drop, and a bounded audio queue that is
// always drained before video. Pure bookkeeping: the owner hands messages over through a hook and
// reports each completion back.
// Thread-safety: none; the owning PeerConnection calls it only on its I/O strand.
#include "platform/Clock.hpp"
#include "util/ByteOrder.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace tevorin::net {

class PeerSendQueues {
public:
    using Message = std::shared_ptr<const util::Bytes>;
    enum class Kind { video, audio };

    static constexpr std::size_t maxInFlightFrames = 2;
    static constexpr std::size_t maxInFlightBytes = 262'144;
    static constexpr std::size_t maxAudioInFlight = 48;
    static constexpr std::size_t maxPendingAudioPackets = 64;
    static constexpr std::size_t maxPendingVideoFrames = 2;
    static constexpr std::size_t maxPendingVideoBytes = 524'288;
    static constexpr double keyframeRequestInterval = 2.0; // seconds, on the media clock

    struct Hooks {
        // The link is ready and not closing; checked before every admission and drain.
        std::function<bool()> canSend;
        // Hands one message to the transport. Its completion must be reported later, never from
        // inside this call.
        std::function<void(Kind, Message)> send;
        // Asks the source for a keyframe; false when nobody listens (the request time is then
        // not stored, so the next drop asks again).
        std::function<bool()> requestKeyframe;
    };

    PeerSendQueues(const platform::Clock& clock, Hooks hooks);

    // A wrapped video message ("FZFR"/"FZT2") with the caller's classification.
    void admitFrame(Message wire, bool isKeyframe, bool isH264);
    // An "APVD" message: no keyframe gating, no keyframe request.
    void admitMultiDisplayFrame(Message packet);
    // Never refused: a full waiting queue sacrifices its oldest message.
    void admitAudio(Message packet);

    // Transport completions. A failure frees the slot but starts nothing (the owner reports it).
    void videoCompleted(std::size_t bytes, bool succeeded);
    void audioCompleted(bool succeeded);

    // Sends what the limits allow, audio first.
    void drain();
    // Forgets everything in flight or waiting; the keyframe request time survives.
    void reset();

    std::size_t inFlightFrames() const { return inFlightFrames_; }
    std::size_t inFlightBytes() const { return inFlightBytes_; }
    std::size_t audioInFlight() const { return audioInFlight_; }
    std::size_t pendingAudioCount() const { return pendingAudio_.size(); }
    std::size_t pendingVideoCount() const { return pendingVideo_.size(); }
    std::size_t pendingVideoBytes() const { return pendingVideoBytes_; }
    bool hasPendingKeyframe() const { return pendingKeyframe_ != nullptr; }
    bool isAwaitingKeyframe() const { return awaitingKeyframe_; }

private:
    bool canSend() const { return hooks_.canSend && hooks_.canSend(); }
    bool videoSlotFree(std::size_t bytes) const;
    void queueVideo(Message message);
    void sendVideo(Message message);
    void maybeRequestKeyframe();

    const platform::Clock& clock_;
    Hooks hooks_;

    std::size_t inFlightFrames_ = 0;
    std::size_t inFlightBytes_ = 0;
    std::size_t audioInFlight_ = 0;
    std::deque<Message> pendingAudio_; // bound: maxPendingAudioPackets
    std::deque<Message> pendingVideo_; // bound: maxPendingVideoFrames
    std::size_t pendingVideoBytes_ = 0;
    Message pendingKeyframe_; // at most one
    bool awaitingKeyframe_ = false;
    // None until the first request, so the first drop always asks, however young the clock is.
    std::optional<double> lastKeyframeRequestTime_;
};

} // namespace tevorin::net
