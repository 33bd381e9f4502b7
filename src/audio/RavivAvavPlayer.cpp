/*
 * Receives "FZS2" packets, decodes AAC units under decodeLock_ and pushes the samples into a
 * shared ring buffer. An output stream (engine_) pulls from the ring through a render callback
 * that applies the volume held in gain_. Starts, stops, rebuilds and route changes run as tasks
 * posted to engineQueue_, each holding only a weak reference to the player. stateLock_ guards
 * desiredRunning_, engineStarted_ and startInProgress_: these keep ensureStarted() from posting a
 * second start while one is pending, and let stopSession() cancel one in flight. Rising underrun
 * counts raise the requested output latency step by step, and telemetryLock_ paces log lines and
 * onTelemetry emissions.
 */
#include "audio/RavivAvavPlayer.hpp"

#include "diag/DiagLog.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tevorin::audio {

namespace {

constexpr const char* kReadyLine = "RavivAvav v2.5 學生端音訊引擎已就緒（48kHz Stereo SourceNode + A/V Sync）";

// Three decimals, so 0.5 prints as 0.500.
std::string formatPeak(float peak) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(peak));
    return text;
}

} // namespace

// The player must already be owned by a shared_ptr when buildAudioGraph runs, because its
// callbacks capture weak_from_this(). Inside the constructor that weak pointer would be empty.
std::shared_ptr<RavivAvavPlayer> RavivAvavPlayer::create(Dependencies dependencies) {
    std::shared_ptr<RavivAvavPlayer> player(new RavivAvavPlayer(std::move(dependencies)));
    // Nothing else can reach the player yet, so the engine queue's exclusivity holds here too.
    player->buildAudioGraph();
    return player;
}

// The ring and gain are shared_ptrs so the render callback can hold them directly instead of
// referencing the player.
RavivAvavPlayer::RavivAvavPlayer(Dependencies dependencies)
    : output_(std::move(dependencies.output)), clock_(dependencies.clock),
      engineQueue_(std::move(dependencies.engineQueue)), silentSpeaker_(dependencies.silentSpeaker),
      ringBuffer_(std::make_shared<RavivAvavRingBuffer>(clock_, RavivAvavRingBuffer::defaultCapacityFrames)),
      gain_(std::make_shared<OutputGain>()) {}

RavivAvavPlayer::~RavivAvavPlayer() = default;

void RavivAvavPlayer::receive(std::vector<std::uint8_t> packetData) {
    auto packet = RavivAvavPacket::unpack(packetData);
    // Packets that fail to parse are dropped without a log line.
    if (!packet) return;
    // AAC packets with frames are decoded first; PCM and mute/flush packets go to the ring as they
    // are.
    if (packet->isCompressedAAC() && packet->frameCount > 0) {
        // The decoded lists live in the decoder until its next call: pushed under the same lock.
        std::lock_guard lock(decodeLock_);
        auto decoded = aacDecoder_.decode(packet->pcmBytes, packet->isAACELD(), packet->frameCount);
        if (!decoded) return;
        ringBuffer_->pushPacket(*packet, *decoded);
    } else {
        ringBuffer_->pushPacket(*packet);
    }
    // Every accepted packet requests a start. ensureStarted returns at once when the engine is
    // started or a start is pending.
    ensureStarted();

    const auto stats = ringBuffer_->snapshotStats();
    // Noticed here, not on the render thread, which must not lock or post.
    std::uint64_t raisedLatencyUs = 0;
    {
        std::lock_guard lock(stateLock_);
        // Only a rise in the ring's underrun count since the last packet raises the latency, by
        // one step up to the maximum. seenUnderruns_ follows the ring's count either way.
        if (stats.underruns > seenUnderruns_ && requestedLatencyUs_ < maxRequestedLatencyUs) {
            requestedLatencyUs_ = std::min(requestedLatencyUs_ + requestedLatencyStepUs, maxRequestedLatencyUs);
            raisedLatencyUs = requestedLatencyUs_;
        }
        seenUnderruns_ = stats.underruns;
    }
    if (raisedLatencyUs != 0) {
        // The stream itself is changed on the engine queue, where every other use of engine_
        // happens.
        engineQueue_->post([weak = weak_from_this(), raisedLatencyUs] {
            auto self = weak.lock();
            if (self && self->engine_)
                self->engine_->setTargetLatencySeconds(static_cast<double>(raisedLatencyUs) / 1e6);
        });
    }
    const double now = clock_.mediaSeconds();
    bool statisticsDue = false;
    bool telemetryDue = false;
    {
        std::lock_guard lock(telemetryLock_);
        // Statistics are logged when the packet count equals statisticsPacket exactly, and
        // otherwise once per statisticsIntervalSeconds. Telemetry goes out on the first packet, on
        // every packet with the mute/flush flag, and otherwise once per interval.
        if (stats.packets == statisticsPacket || now - lastDiagLogTime_ >= statisticsIntervalSeconds) {
            statisticsDue = true;
            lastDiagLogTime_ = now;
        }
        if (now - lastTelemetryTime_ >= telemetryIntervalSeconds || stats.packets == 1 ||
            (packet->flags & RavivAvavPacket::flagMuteFlush) != 0) {
            telemetryDue = true;
            lastTelemetryTime_ = now;
        }
    }
    // The first packet gets its own log line in place of the statistics line.
    if (telemetryDue && stats.packets == 1) {
        diag::DiagLog::log("RavivAvav v2.5 收到首包音訊: streamID=" + std::to_string(packet->streamID) + " seq=" +
                           std::to_string(packet->sequence) + " frames=" + std::to_string(packet->frameCount) +
                           " aac=" + (packet->isCompressedAAC() ? "true" : "false"));
    } else if (statisticsDue) {
        diag::DiagLog::log(
            "RavivAvav v2.5 播放統計: 累計=" + std::to_string(stats.packets) +
            "包 已渲染=" + std::to_string(stats.renderedFrames) + "幀 緩衝=" + std::to_string(stats.bufferedMs) +
            "ms active=" + (stats.active ? "true" : "false") + " maxPeak=" + formatPeak(stats.maxRenderedPeak) +
            " underruns=" + std::to_string(stats.underruns) +
            " jitterUs=" + std::to_string(static_cast<std::uint64_t>(stats.jitterUs)) +
            " prebufferMs=" + std::to_string(stats.prebufferFrames * 1000 / RavivAvavRingBuffer::framesPerSecond));
    }
    // Emitted after telemetryLock_ has been released.
    if (telemetryDue) onTelemetry.emit(stats.active, stats.peak, stats.packets);
}

// The back-off only applies while desiredRunning_ is already set, so after stopSession the next
// packet tries at once. Setting desiredRunning_ before the pending check lets a packet arriving
// after a stop re-arm a start that is still in flight, instead of posting a second one.
void RavivAvavPlayer::ensureStarted() {
    {
        std::lock_guard lock(stateLock_);
        if (desiredRunning_ && (engineStarted_ || startInProgress_)) return;
        if (desiredRunning_ && clock_.mediaSeconds() < nextStartAttemptAt_) return;
        desiredRunning_ = true;
        if (startInProgress_) return;
        startInProgress_ = true;
    }
    engineQueue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startEngineOnQueue();
    });
}

// Clears the ring, decoder state and pacing timers, then marks the session stopped. The posted
// task stops the engine only if no new start was requested meanwhile.
void RavivAvavPlayer::stopSession() {
    ringBuffer_->reset();
    {
        std::lock_guard lock(decodeLock_);
        aacDecoder_.reset();
    }
    {
        std::lock_guard lock(telemetryLock_);
        lastTelemetryTime_ = 0;
        lastDiagLogTime_ = 0;
    }
    bool wasStarted = false;
    {
        std::lock_guard lock(stateLock_);
        wasStarted = engineStarted_;
        desiredRunning_ = false;
        engineStarted_ = false;
        seenUnderruns_ = 0; // the ring's count restarted with it
    }
    // Listeners get an inactive, zero-peak report carrying the packet count after the reset.
    onTelemetry.emit(false, 0, ringBuffer_->snapshotStats().packets);
    engineQueue_->post([weak = weak_from_this(), wasStarted] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->stateLock_);
            if (self->desiredRunning_) return;
        }
        // Nothing to stop when the engine was neither marked started nor is running.
        if (!wasStarted && !self->engineRuns()) return;
        self->engine_->stop();
        diag::DiagLog::log("RavivAvav v2.5 學生端音訊引擎已停止");
    });
}

// The cached latency is read under stateLock_ and handed to the ring, which computes the playout
// timestamp.
std::optional<std::uint64_t> RavivAvavPlayer::currentAudioClockUs() const {
    std::uint64_t latency = 0;
    {
        std::lock_guard lock(stateLock_);
        latency = cachedOutputLatencyUs_;
    }
    return ringBuffer_->currentPlayoutTimestampUs(latency);
}

float RavivAvavPlayer::outputVolume() const {
    // The volume is shared with the render callback through gain_'s own lock, so a change applies
    // from the next pull.
    std::lock_guard lock(gain_->lock);
    return gain_->volume;
}

void RavivAvavPlayer::setOutputVolume(float volume) {
    std::lock_guard lock(gain_->lock);
    gain_->volume = volume;
}

std::uint64_t RavivAvavPlayer::cachedOutputLatencyUs() const {
    std::lock_guard lock(stateLock_);
    return cachedOutputLatencyUs_;
}

std::uint64_t RavivAvavPlayer::requestedOutputLatencyUs() const {
    std::lock_guard lock(stateLock_);
    return requestedLatencyUs_;
}

bool RavivAvavPlayer::engineRuns() const {
    return engine_ && engine_->isRunning();
}

// Reapplies the silent-speaker volume before every start, since a rebuilt stream may be started
// here. On failure the stream's message is left in error and the latency cache is untouched.
bool RavivAvavPlayer::startEngine(std::string& error) {
    engine_->setVolume(silentSpeaker_ ? 0.0f : 1.0f);
    if (!engine_->start(error)) return false;
    refreshOutputLatency(engine_->presentationLatencySeconds());
    return true;
}

void RavivAvavPlayer::settleStart(const char* line) {
    // The session may have ended while the engine started: then it is stopped again, quietly.
    bool stopIt = false;
    {
        std::lock_guard lock(stateLock_);
        // A settled start clears the back-off, so a later failure waits only the first retry
        // interval again.
        nextStartAttemptAt_ = 0;
        startRetrySeconds_ = kFirstStartRetrySeconds;
        if (desiredRunning_) {
            engineStarted_ = engineRuns();
        } else {
            engineStarted_ = false;
            stopIt = engineRuns();
        }
    }
    if (stopIt) {
        engine_->stop();
    } else {
        diag::DiagLog::log(line);
    }
}

void RavivAvavPlayer::refreshOutputLatency(double seconds) {
    // A reading of zero, nonsense or half a second and more is a glitch, not the device.
    if (!(seconds > 0) || !std::isfinite(seconds) || seconds >= 0.5) return;
    std::lock_guard lock(stateLock_);
    // Example: 0.012 s is cached as 12000 µs.
    cachedOutputLatencyUs_ = static_cast<std::uint64_t>(seconds * 1e6);
}

void RavivAvavPlayer::buildAudioGraph() {
    // The old stream goes with its callbacks; one that still fires later finds a newer stream.
    engine_.reset();
    platform::AudioOutput::Callbacks callbacks;
    // The render callback captures only the ring and gain, so it needs no live player. It reads
    // the volume afresh for every pull of `frames` frames per channel.
    callbacks.render = [ring = ringBuffer_, gain = gain_](float* left, float* right, int frames) {
        float volume = 1.0f;
        {
            std::lock_guard lock(gain->lock);
            volume = gain->volume;
        }
        ring->pull(left, right, frames, volume);
    };
    std::weak_ptr<RavivAvavPlayer> weak = weak_from_this();
    auto queue = engineQueue_;
    // Both arrive on the output's own thread: hop to the engine queue before touching the player, so
    // it is never last released (and its stream stopped) on that thread.
    callbacks.onConfigurationChange = [weak, queue] {
        queue->post([weak] {
            if (auto self = weak.lock()) self->handleHardwareRouteChange();
        });
    };
    callbacks.onLatency = [weak, queue](double seconds) {
        queue->post([weak, seconds] {
            if (auto self = weak.lock()) self->refreshOutputLatency(seconds);
        });
    };
    platform::AudioOutput::Format format;
    format.sampleRate = RavivAvavRingBuffer::framesPerSecond;
    format.channels = 2;
    engine_ = output_->makeStream(format, "Tevorin", std::move(callbacks));
    engine_->setVolume(silentSpeaker_ ? 0.0f : 1.0f);
    // A rebuilt stream gets the latency already raised by underruns, not the initial request.
    engine_->setTargetLatencySeconds(static_cast<double>(requestedOutputLatencyUs()) / 1e6);
    refreshOutputLatency(engine_->presentationLatencySeconds());
}

// A running stream is reused as it is. Otherwise the start is tried, and on failure the stream is
// rebuilt once and tried again. A second failure schedules the next attempt with a doubling
// back-off: with first interval r the waits are r, 2r, 4r and so on, capped at
// kMaxStartRetrySeconds.
void RavivAvavPlayer::startEngineOnQueue() {
    {
        std::lock_guard lock(stateLock_);
        // The session was stopped before this task ran, so nothing is started and the pending mark
        // is cleared.
        if (!desiredRunning_) {
            engineStarted_ = false;
            startInProgress_ = false;
            return;
        }
    }
    std::string error;
    if (engineRuns() || startEngine(error)) {
        settleStart(kReadyLine);
    } else {
        diag::DiagLog::log("RavivAvav v2.5 音訊引擎首次啟動異常，嘗試重建圖形: " + error);
        buildAudioGraph();
        error.clear();
        if (startEngine(error)) {
            settleStart("RavivAvav v2.5 音訊引擎重建啟動成功");
        } else {
            {
                std::lock_guard lock(stateLock_);
                engineStarted_ = false;
                nextStartAttemptAt_ = clock_.mediaSeconds() + startRetrySeconds_;
                startRetrySeconds_ = std::min(startRetrySeconds_ * 2, kMaxStartRetrySeconds);
            }
            diag::DiagLog::log("RavivAvav v2.5 音訊引擎啟動失敗: " + error);
        }
    }
    // startInProgress_ is cleared only after settling, so ensureStarted posts no new start while
    // this one is still deciding.
    std::lock_guard lock(stateLock_);
    startInProgress_ = false;
}

// The stream is stopped and rebuilt for the new device whatever the state. When audio was wanted
// or running, startEngineOnQueue is called directly, bypassing the retry back-off. It still does
// nothing unless desiredRunning_ is set.
void RavivAvavPlayer::handleHardwareRouteChange() {
    bool restart = false;
    {
        std::lock_guard lock(stateLock_);
        restart = desiredRunning_ || engineStarted_;
        engineStarted_ = false;
    }
    diag::DiagLog::log("RavivAvav v2.5 偵測到音訊輸出裝置切換，正在無縫重建音訊圖");
    if (engine_) engine_->stop();
    buildAudioGraph();
    if (restart) startEngineOnQueue();
}

} // namespace tevorin::audio
