#pragma once
// Plays the teacher's "FZS2" audio on the default output: decodes AAC, feeds the jitter buffer,
// keeps one output stream pulling from it, rebuilds the stream when the output changes under it
// (buffered audio survives), publishes throttled telemetry and offers the audio clock the video
// pipeline holds its pictures against.
// Thread-safety: receive() from any media thread; ensureStarted/stopSession/outputVolume from any
// thread; currentAudioClockUs() from the video decode queue. Engine work runs on the engine queue
// only; the render callback runs on the output's thread and takes nothing but two spin locks.
#include "audio/AudioPlayers.hpp"
#include "audio/RavivAvavAACDecoder.hpp"
#include "audio/RavivAvavRingBuffer.hpp"
#include "audio/SpinLock.hpp"
#include "platform/AudioOutput.hpp"
#include "platform/Clock.hpp"
#include "platform/Executor.hpp"

#include <memory>
#include <mutex>

namespace tevorin::audio {

class RavivAvavPlayer final : public RavivAvavPlayerControl, public std::enable_shared_from_this<RavivAvavPlayer> {
public:
    // While the sound server is gone, arriving packets retry at most this often (a few a second
    // would rebuild and log for every packet).
    static constexpr double kFirstStartRetrySeconds = 0.5;
    static constexpr double kMaxStartRetrySeconds = 5.0;
    static constexpr std::uint64_t defaultOutputLatencyUs = 15000;
    // The output buffer asked of the sound server: small at first, a step larger after each run of
    // underruns, never smaller again for the player's life (a device that starved once will again).
    static constexpr std::uint64_t initialRequestedLatencyUs = 10000;
    static constexpr std::uint64_t requestedLatencyStepUs = 5000;
    static constexpr std::uint64_t maxRequestedLatencyUs = 40000;
    static constexpr double telemetryIntervalSeconds = 0.08;
    static constexpr double statisticsIntervalSeconds = 5.0;
    static constexpr std::uint64_t statisticsPacket = 50;

    struct Dependencies {
        std::shared_ptr<platform::AudioOutput> output;
        const platform::Clock& clock;
        platform::ExecutorPtr engineQueue; // serial: "tevorin.ravivavav.player"
        bool silentSpeaker = false;        // "--silent-speaker": muted output, the clock keeps running
    };

    // Builds the output stream (not started).
    static std::shared_ptr<RavivAvavPlayer> create(Dependencies dependencies);
    ~RavivAvavPlayer() override;

    void receive(std::vector<std::uint8_t> packetData) override;
    void ensureStarted() override;
    void stopSession() override;
    std::optional<std::uint64_t> currentAudioClockUs() const override;

    float outputVolume() const;
    void setOutputVolume(float volume);

    RavivAvavRingBuffer::Stats snapshotStats() const { return ringBuffer_->snapshotStats(); }
    std::uint64_t cachedOutputLatencyUs() const;
    std::uint64_t requestedOutputLatencyUs() const;

private:
    explicit RavivAvavPlayer(Dependencies dependencies);

    // Engine queue only.
    void buildAudioGraph();
    void startEngineOnQueue();
    void handleHardwareRouteChange();
    bool engineRuns() const;
    bool startEngine(std::string& error);
    void settleStart(const char* line);
    void refreshOutputLatency(double seconds);

    const std::shared_ptr<platform::AudioOutput> output_;
    const platform::Clock& clock_;
    const platform::ExecutorPtr engineQueue_;
    const bool silentSpeaker_;
    const std::shared_ptr<RavivAvavRingBuffer> ringBuffer_;

    std::mutex decodeLock_;
    RavivAvavAACDecoder aacDecoder_;

    // Engine queue only.
    std::unique_ptr<platform::AudioOutputStream> engine_;

    mutable std::mutex stateLock_;
    bool desiredRunning_ = false;
    bool engineStarted_ = false;
    bool startInProgress_ = false;
    // After a failed start the packets that keep coming try again only from here (media seconds),
    // waiting twice as long after each failure, up to kMaxStartRetrySeconds.
    double nextStartAttemptAt_ = 0;
    double startRetrySeconds_ = kFirstStartRetrySeconds;
    std::uint64_t cachedOutputLatencyUs_ = defaultOutputLatencyUs;
    std::uint64_t requestedLatencyUs_ = initialRequestedLatencyUs;
    std::uint64_t seenUnderruns_ = 0;

    // Shared with the render callback, which must never hold the player: the last reference
    // dropped there would tear the stream down from inside its own callback.
    struct OutputGain {
        mutable SpinLock lock;
        float volume = 1.0f;
    };
    const std::shared_ptr<OutputGain> gain_;

    std::mutex telemetryLock_;
    double lastTelemetryTime_ = 0;
    double lastDiagLogTime_ = 0;
};

} // namespace tevorin::audio
