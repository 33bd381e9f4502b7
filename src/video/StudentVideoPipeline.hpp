#pragma once
// Receives the teacher's screen broadcast: gates predicted frames until a keyframe has been decoded,
// decodes on one serial queue, and hands each image over at once or when the audio clock reaches
// its capture timestamp. A generation counter makes work queued before a stop() harmless after it.
// Thread-safety: public operations are safe from any thread; all other work runs on the decode queue.
#include "multicast/MulticastReceiver.hpp"
#include "net/PeerTransport.hpp"
#include "platform/Clock.hpp"
#include "platform/Executor.hpp"
#include "platform/Timer.hpp"
#include "video/DecodedImage.hpp"
#include "video/FrameDecoder.hpp"
#include "video/StillImageDecoder.hpp"
#include "video/VideoPipeline.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tevorin::video {

class StudentVideoPipeline final : public VideoPipeline, public std::enable_shared_from_this<StudentVideoPipeline> {
public:
    enum class StreamMode { none, unicast, multicast };

    struct Dependencies {
        // "tevorin.student.videodecode": a serial executor; all pipeline work runs here.
        platform::ExecutorPtr decodeQueue;
        std::shared_ptr<FrameDecoder> decoder;
        std::shared_ptr<StillImageDecoder> stillImageDecoder;
        std::shared_ptr<multicast::MulticastReceiver> multicastVideo;
        const platform::Clock& clock;   // keyframe-request throttle; must outlive the pipeline
        platform::TimerFactory& timers; // sync timer; must outlive the pipeline
        // The kiosk's current delivery generation; called on the thread of ingestFrame and the starts.
        std::function<std::uint64_t()> deliveryGenerationProvider;
        // The audio clock in µs of the sender's uptime, or nothing while no audio plays; decode queue.
        std::function<std::optional<std::uint64_t>()> audioClockProvider;
        // Receives every image to show with its kiosk generation; decode queue.
        std::function<void(DecodedImage, std::uint64_t)> onDecodedImage;
    };

    static constexpr std::size_t maxSyncQueueFrames = 8;
    static constexpr std::int64_t syncToleranceUs = 12000;
    static constexpr std::int64_t maxSyncHoldUs = 220000;
    static constexpr double keyframeRequestCooldown = 1.5;
    static constexpr double syncTickSeconds = 0.004;
    // Packets handed in but not yet handled on the decode queue, counted and in bytes; beyond either
    // bound, packets are dropped and the reference is treated as lost, so a slow decoder never builds
    // an unbounded backlog.
    static constexpr std::size_t maxQueuedPackets = 120;
    static constexpr std::size_t maxQueuedBytes = 64 * 1024 * 1024;
    // Several of the largest messages a link accepts must fit: a teacher's big keyframe is not a flood.
    static_assert(maxQueuedBytes >= 4 * net::TransportParameters::defaultMaxMessageBytes);

    static std::shared_ptr<StudentVideoPipeline> create(Dependencies dependencies);
    ~StudentVideoPipeline() override;

    // Any thread; the work runs on the decode queue.
    void startUnicast() override;
    void startMulticast() override;
    void stop() override;
    // Any thread; a missing or zero timestamp means none.
    void ingestFrame(std::vector<std::uint8_t> frame, std::optional<std::uint64_t> timestampUs) override;

private:
    struct TimedVideoFrame {
        DecodedImage image;
        std::uint64_t timestampUs;
        std::uint64_t kioskGen;
        std::uint64_t pipelineGen;
    };
    struct StateSnapshot {
        std::uint64_t generation;
        bool isAcceptingFrames;
    };

    explicit StudentVideoPipeline(Dependencies dependencies);

    StateSnapshot readState() const;
    void start(StreamMode mode);
    // Decode queue from here on.
    void applyStart(StreamMode mode, std::uint64_t generation, std::uint64_t kioskGen);
    void applyStop();
    void handlePacket(std::vector<std::uint8_t> data, std::uint64_t timestampUs, std::uint64_t generation,
                      std::uint64_t kioskGen);
    void startDecoder(std::uint64_t generation, std::uint64_t kioskGen);
    // True when the picture may be decoded; a refused one drops the reference (logged once a burst).
    bool admitPicture(std::optional<PictureSize> declared);
    void handleDecodedImage(DecodedImage image, std::uint64_t generation, std::uint64_t kioskGen);
    void deliver(DecodedImage image, std::uint64_t timestampUs, std::uint64_t kioskGen, std::uint64_t pipelineGen);
    void armSyncTimer();
    void onSyncTick();
    void clearSyncQueue();
    void resetReference();
    void maybeRequestKeyframe();
    void handleDecodeError();
    void postToDecodeQueue(std::function<void(StudentVideoPipeline&)> work);

    platform::ExecutorPtr decodeQueue_;
    std::shared_ptr<FrameDecoder> decoder_;
    std::shared_ptr<StillImageDecoder> stillImageDecoder_;
    std::shared_ptr<multicast::MulticastReceiver> multicastVideo_;
    const platform::Clock& clock_;
    platform::TimerFactory& timers_;
    std::function<std::uint64_t()> deliveryGenerationProvider_;
    std::function<std::optional<std::uint64_t>()> audioClockProvider_;
    std::function<void(DecodedImage, std::uint64_t)> onDecodedImage_;

    mutable std::mutex stateLock_; // guards generation_ and isAcceptingFrames_ only
    std::uint64_t generation_ = 0;
    bool isAcceptingFrames_ = false;

    std::atomic<std::size_t> queuedPackets_{0};
    std::atomic<std::size_t> queuedBytes_{0};
    std::atomic<bool> packetsLost_{false};

    // Decode queue only.
    StreamMode activeMode_ = StreamMode::none;
    bool hasValidReference_ = false;
    bool isActive_ = false;
    int droppedPFramesWithoutRef_ = 0;
    bool isRefusingPictures_ = false; // within a burst of oversized pictures: logged already
    double lastKeyframeRequestTime_ = 0;
    std::uint64_t activeDecodingTimestampUs_ = 0;
    std::deque<TimedVideoFrame> pendingTimedFrames_; // bounded by maxSyncQueueFrames
    std::unique_ptr<platform::Timer> syncTimer_;
};

} // namespace tevorin::video
