#pragma once
// Jitter buffer between the network and the audio render callback: pre-buffers one packet plus a
// margin that follows the measured arrival jitter before playout, conceals short packet losses with
// a fade, trims latency that runs 95 ms past the pre-buffer back to 20 ms past it with a 64-frame
// crossfade, restarts on stream change or flush, fades in after every start and reports
// the sender-time position being heard (the audio clock the video follows).
// Thread-safety: every method is safe from any thread; one spin lock guards all state and pull()
// neither allocates nor waits on anything else, so it is safe on the real-time render thread.
#include "audio/RavivAvavPacket.hpp"
#include "audio/SpinLock.hpp"
#include "platform/Clock.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tevorin::audio {

class RavivAvavRingBuffer {
public:
    static constexpr int framesPerSecond = 48000; // all timing assumes this, whatever packets say
    static constexpr int defaultCapacityFrames = 48000;
    // Pre-buffer: the newest packet plus max(3 x interarrival jitter, 15 ms), the jitter part at most
    // 100 ms (a sender can stamp whatever it likes), and never more than the old fixed 45 ms plus
    // 3 x jitter.
    static constexpr int minMarginFrames = 720;        // 15 ms
    static constexpr int maxJitterMarginFrames = 4800; // 100 ms
    static constexpr int fixedPrebufferFrames = 2160;  // 45 ms
    // Above the pre-buffer: where a write trims, and what a trim keeps.
    static constexpr int highWaterOffsetFrames = 4560; // 95 ms
    static constexpr int trimTargetOffsetFrames = 960; // 20 ms
    // While playing, the lowest level a packet finds on arrival over this window is latency nobody
    // needed (an output that stalled once keeps it for good otherwise): beyond the margin plus a
    // little slack it is cut at the window's end with the trim's crossfade.
    static constexpr double excessWindowSeconds = 1.0;
    static constexpr int excessSlackFrames = 240; // 5 ms
    // |D| above this is a sender's clock jump, not network jitter.
    static constexpr double maxTransitStepUs = 1'000'000;
    static constexpr int crossfadeFrames = 64;
    static constexpr int fadeInFrames = 96; // 2 ms
    static constexpr double clockStalenessSeconds = 0.35;

    // Decoded AAC output: left and right sample lists (the shorter one sets the frame count).
    struct DecodedStereo {
        std::span<const float> left;
        std::span<const float> right;
    };
    struct Stats {
        std::uint64_t packets = 0;
        int bufferedMs = 0;
        float peak = 0;
        bool active = false;
        std::uint64_t renderedFrames = 0;
        float maxRenderedPeak = 0;
        std::uint64_t underruns = 0; // the render callback found the buffer empty while playing
        double jitterUs = 0;         // interarrival jitter of the current stream
        int prebufferFrames = 0;
        std::uint64_t excessCuts = 0; // latency cut back after a window that did not need it
    };

    explicit RavivAvavRingBuffer(const platform::Clock& clock, int capacityFrames = defaultCapacityFrames);

    // Network threads. `decoded` is the AAC decoder's output, or none for PCM and mute/flush packets.
    void pushPacket(const RavivAvavPacket& packet, std::optional<DecodedStereo> decoded = std::nullopt);
    // Render thread: fills exactly `frames` frames of each output buffer (each at least that long).
    void pull(float* leftOut, float* rightOut, int frames, float volume);
    // Sender time (µs) of the audio being heard now, or none when not playing or the clock is stale.
    std::optional<std::uint64_t> currentPlayoutTimestampUs(std::uint64_t outputLatencyUs) const;
    Stats snapshotStats() const;
    void reset();

    int capacity() const { return capacity_; }
    int bufferedFrames() const;
    std::uint64_t concealedGapCount() const;
    // A sequence this many packets away (either way) is a restarted sender, followed at once.
    static constexpr std::uint32_t kResyncPackets = 256;
    std::uint64_t resyncCount() const;
    // Interarrival jitter (RFC 3550) of the current stream, in µs; 0 until two stamped packets.
    double jitterUs() const;
    struct Thresholds {
        int prebufferFrames;
        int highWaterFrames;
        int targetTrimFrames;
    };
    Thresholds thresholds() const;
    std::uint64_t underrunCount() const;
    std::uint64_t excessCutCount() const;

private:
    void clearPositionsLocked();
    void noteArrivalLocked(std::uint64_t senderUs, double arrivalSeconds);
    void updateThresholdsLocked();
    void skipLocked(int frames);
    void noteLowWaterLocked(double now);
    void writeFrameLocked(float left, float right);
    void writeFramesLocked(std::span<const float> left, std::span<const float> right);
    void decayTailLocked(float* leftOut, float* rightOut, int from, int to);

    const platform::Clock& clock_;
    const int capacity_;
    std::vector<float> leftRing_;
    std::vector<float> rightRing_;
    mutable SpinLock lock_;
    int readIndex_ = 0;
    int writeIndex_ = 0;
    int available_ = 0;
    bool playoutActive_ = false;
    float currentGain_ = 0;
    float lastOutLeft_ = 0;
    float lastOutRight_ = 0;
    std::uint16_t activeStreamID_ = 0;
    std::optional<std::uint32_t> lastSequence_;
    std::uint64_t latestWriteEndTimestampUs_ = 0;
    double lastWriteWallTime_ = 0;
    std::uint64_t receivedPacketCount_ = 0;
    std::uint64_t concealedGapCount_ = 0;
    std::uint64_t resyncCount_ = 0;
    float latestPeak_ = 0;
    std::uint64_t renderedFrameCount_ = 0;
    float maxRenderedPeak_ = 0;
    std::uint64_t underrunCount_ = 0;
    // Jitter estimate, restarted with the stream.
    double jitterUs_ = 0;
    bool haveTransit_ = false;
    std::uint64_t lastSenderUs_ = 0;
    double lastArrivalSeconds_ = 0;
    int lastPacketFrames_ = 0;
    double windowStart_ = -1;
    int lowWater_ = 0;
    std::uint64_t excessCutCount_ = 0;
    Thresholds thresholds_{};
};

} // namespace tevorin::audio
