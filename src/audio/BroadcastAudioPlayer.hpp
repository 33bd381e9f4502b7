#pragma once
// Plays the teacher's uncompressed audio (raw PCM chunks with their format, and the legacy "APAU"
// packets) on an output stream of its own: converts each chunk to stereo float, pre-rolls two
// chunks and then plays every chunk back to back, follows the sender's sample rate, counts gaps
// and drops, starts on the first audio after a stop has settled and reconnects when the output
// changes under it.
// Thread-safety: every method is safe from any thread; one recursive lock guards the state. Received
// chunks, chunk completions and output changes run on the completion executor, which may wait on the
// sound server: never give it a link's queue.
#include "audio/AudioBufferPlayerNode.hpp"
#include "audio/AudioPlayers.hpp"
#include "platform/AudioOutput.hpp"
#include "platform/Clock.hpp"
#include "platform/Executor.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::audio {

class BroadcastAudioPlayer final : public BroadcastAudioPlayerControl,
                                   public std::enable_shared_from_this<BroadcastAudioPlayer> {
public:
    static constexpr double restartGuardSeconds = 0.35;
    static constexpr std::size_t preRollChunks = 2;
    static constexpr std::size_t maxPendingChunks = 8;
    static_assert(preRollChunks <= maxPendingChunks && maxPendingChunks <= AudioBufferPlayerNode::capacity,
                  "the pre-roll must fit in the node");
    static constexpr double minSampleRate = 8000;
    static constexpr double maxSampleRate = 192000;
    static constexpr double defaultSampleRate = 48000;
    // One second of 192 kHz, 8-channel 32-bit audio: anything larger is refused as a drop.
    static constexpr std::size_t maxChunkBytes = 192000 * 8 * 4;
    static constexpr double statusIntervalSeconds = 3;
    // A new sample rate is followed once this many packets in a row carry it, and the sound
    // server's stream is rebuilt at most once per rebuildIntervalSeconds: a sender (or anyone)
    // flapping the rate costs dropped packets, not a rebuild per packet.
    static constexpr int ratePersistPackets = 3;
    static constexpr double rebuildIntervalSeconds = 1.0;

    struct Status {
        bool isRunning = false;
        bool isPrimed = false;
        double activeSampleRate = 0;
        std::int64_t receivedCount = 0;
        std::int64_t droppedCount = 0;
        std::size_t pending = 0;
        std::size_t inFlight = 0;
    };

    static std::shared_ptr<BroadcastAudioPlayer> create(std::shared_ptr<platform::AudioOutput> output,
                                                        const platform::Clock& clock,
                                                        platform::ExecutorPtr completionExecutor);
    ~BroadcastAudioPlayer() override;

    void play(std::vector<std::uint8_t> pcm, const net::AudioFormatInfo& format) override;
    void playAirPlay(const net::AirPlayAudioPacket& packet) override;
    void stop() override;
    // The automatic start; also clears the guard of an earlier stop.
    void start();

    Status status() const;

    BroadcastAudioPlayer(std::shared_ptr<platform::AudioOutput> output, const platform::Clock& clock,
                         platform::ExecutorPtr completionExecutor);

private:
    struct SampleLayout {
        double sampleRate = 0;
        std::uint32_t channels = 0;
        unsigned bits = 0;
        bool isFloat = false;
        bool interleaved = false;
    };

    void playOnQueue(const std::vector<std::uint8_t>& pcm, const net::AudioFormatInfo& format);
    void playAirPlayOnQueue(const net::AirPlayAudioPacket& packet);
    bool ensureAutoStartedIfAllowed();
    void enqueue(const std::vector<std::uint8_t>& bytes, const SampleLayout& layout);
    // False when the packet's rate is not (yet) the one played: the packet is then dropped.
    bool followSampleRateLocked(double rate);
    void scheduleLocked(AudioChunkPtr chunk);
    void onChunkFinished(const AudioChunkPtr& chunk);
    void onConfigurationChange();
    void logStatusIfDueLocked();

    // The engine: a stream at the active rate whose render pulls from the node.
    void connectLocked();
    void disconnectLocked();
    bool engineRunningLocked() const;

    const std::shared_ptr<platform::AudioOutput> output_;
    const platform::Clock& clock_;
    const platform::ExecutorPtr completionExecutor_;
    const std::shared_ptr<AudioBufferPlayerNode> player_;

    mutable std::recursive_mutex lock_;
    std::unique_ptr<platform::AudioOutputStream> engine_;
    double activeSampleRate_ = defaultSampleRate;
    bool isRunning_ = false;
    bool isPrimed_ = false;
    std::int64_t queuedBuffers_ = 0;
    double lastExplicitStopTime_ = -10;
    std::deque<AudioChunkPtr> pending_;   // at most maxPendingChunks
    std::vector<AudioChunkPtr> inFlight_; // at most AudioBufferPlayerNode::capacity
    std::optional<std::uint16_t> lastSequenceNumber_;
    std::int64_t receivedCount_ = 0;
    std::int64_t droppedCount_ = 0;
    double lastStatLogAt_ = 0; // wall-clock seconds since the epoch
    double candidateRate_ = 0;
    int candidatePackets_ = 0;
    double lastRebuildAt_ = -1e9; // media seconds
};

} // namespace tevorin::audio
