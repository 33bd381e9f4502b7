/*
 * Turns received PCM or AirPlay packets into stereo float chunks and feeds them to an
 * AudioBufferPlayerNode wired to a single output stream. play and playAirPlay only post to the
 * completion executor. There the player auto-starts unless it was just stopped, follows the
 * packet's sample rate by rebuilding the stream, decodes, and holds chunks in pending_ until a
 * pre-roll is reached. lock_ guards the counters and queues. The node's completions and output
 * configuration changes come back on the same executor, where they clear inFlight_ or rebuild the
 * stream.
 */
#include "audio/BroadcastAudioPlayer.hpp"

#include "diag/DiagLog.hpp"
#include "util/ByteOrder.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <new>

namespace tevorin::audio {

namespace {

constexpr const char* streamName = "Tevorin broadcast audio";

// Truncates toward zero, so 44100.9 logs as "44100".
std::string rateText(double rate) {
    return std::to_string(static_cast<long long>(rate));
}

// Infinity and NaN (every exponent bit set) would poison the mix; they play as silence.
float finiteSample(std::uint32_t bits) {
    constexpr std::uint32_t exponentMask = 0x7F80'0000;
    return (bits & exponentMask) == exponentMask ? 0.0f : std::bit_cast<float>(bits);
}

// Fills both planes from `read(i)`, sample i of the chunk counted in samples, not bytes.
template <typename ReadSample>
void deinterleave(AudioChunk& chunk, std::size_t channels, bool interleaved, ReadSample read) {
    const std::size_t frames = chunk.frames();
    for (std::size_t i = 0; i < frames; ++i) {
        // With more than two channels only the first two are kept. Planar data takes the right
        // plane from just past the left one: with 4 frames, left reads samples 0..3 and right
        // reads 4..7.
        if (channels < 2) {
            chunk.left[i] = chunk.right[i] = read(i);
        } else if (interleaved) {
            chunk.left[i] = read(i * channels);
            chunk.right[i] = read(i * channels + 1);
        } else {
            chunk.left[i] = read(i);
            chunk.right[i] = read(frames + i);
        }
    }
}

} // namespace

std::shared_ptr<BroadcastAudioPlayer> BroadcastAudioPlayer::create(std::shared_ptr<platform::AudioOutput> output,
                                                                   const platform::Clock& clock,
                                                                   platform::ExecutorPtr completionExecutor) {
    return std::make_shared<BroadcastAudioPlayer>(std::move(output), clock, std::move(completionExecutor));
}

BroadcastAudioPlayer::BroadcastAudioPlayer(std::shared_ptr<platform::AudioOutput> output, const platform::Clock& clock,
                                           platform::ExecutorPtr completionExecutor)
    : output_(std::move(output)), clock_(clock), completionExecutor_(std::move(completionExecutor)),
      player_(AudioBufferPlayerNode::create(completionExecutor_)) {}

BroadcastAudioPlayer::~BroadcastAudioPlayer() {
    std::lock_guard guard(lock_);
    disconnectLocked();
}

void BroadcastAudioPlayer::connectLocked() {
    platform::AudioOutput::Callbacks callbacks;
    // Captures the node, not the player, so the render thread never takes the player's lock, and
    // the node lives as long as the stream keeps this callback.
    callbacks.render = [node = player_](float* left, float* right, int frames) { node->render(left, right, frames); };
    // Heard on the output's own thread, which may hold its locks: the rebuild happens elsewhere.
    callbacks.onConfigurationChange = [weak = weak_from_this(), executor = completionExecutor_] {
        executor->post([weak] {
            if (auto self = weak.lock()) self->onConfigurationChange();
        });
    };
    // Always two channels at the rounded current rate; every chunk is deinterleaved to stereo to
    // match.
    const platform::AudioOutput::Format format{static_cast<int>(std::lround(activeSampleRate_)), 2};
    engine_ = output_->makeStream(format, streamName, std::move(callbacks));
}

void BroadcastAudioPlayer::disconnectLocked() {
    if (!engine_) return;
    engine_->stop();
    engine_.reset();
}

bool BroadcastAudioPlayer::engineRunningLocked() const {
    return engine_ && engine_->isRunning();
}

bool BroadcastAudioPlayer::ensureAutoStartedIfAllowed() {
    std::lock_guard guard(lock_);
    if (isRunning_ && engineRunningLocked()) return true;
    // Within restartGuardSeconds of an explicit stop, auto-start is refused, so packets still
    // arriving after a stop do not bring the output back.
    if (clock_.mediaSeconds() - lastExplicitStopTime_ < restartGuardSeconds) return false;
    start();
    return isRunning_;
}

void BroadcastAudioPlayer::start() {
    std::lock_guard guard(lock_);
    // An explicit start lifts the hold-off left by a recent stop.
    lastExplicitStopTime_ = -10;
    if (isRunning_ && engineRunningLocked()) return;
    // A stream that exists but is no longer running is replaced, not restarted. If starting fails,
    // isRunning_ stays false and the next packet tries again.
    if (!engineRunningLocked()) {
        disconnectLocked();
        connectLocked();
        std::string error;
        if (!engine_->start(error)) {
            isRunning_ = false;
            diag::DiagLog::log("音訊引擎啟動失敗: " + error);
            return;
        }
    }
    player_->play();
    isRunning_ = true;
    // Anything buffered from before is discarded, and pre-roll begins again.
    isPrimed_ = false;
    queuedBuffers_ = 0;
    pending_.clear();
    inFlight_.clear();
    diag::DiagLog::log("音訊引擎啟動成功（" + rateText(activeSampleRate_) + "Hz Stereo）");
}

void BroadcastAudioPlayer::stop() {
    std::unique_ptr<platform::AudioOutputStream> engine;
    {
        std::lock_guard guard(lock_);
        // Recorded even when already stopped, so a repeated stop extends the hold-off.
        lastExplicitStopTime_ = clock_.mediaSeconds();
        if (!isRunning_ && !engineRunningLocked()) return;
        isRunning_ = false;
        isPrimed_ = false;
        queuedBuffers_ = 0;
        pending_.clear();
        lastSequenceNumber_.reset();
        // The next start connects afresh, so the stream can be stopped without the lock held.
        engine = std::move(engine_);
    }
    // The node drops its unfinished chunks without their completions. inFlight_ is then cleared,
    // so any completion still posted finds nothing and is ignored.
    player_->stop();
    if (engine) engine->stop();
    engine.reset();
    std::lock_guard guard(lock_);
    inFlight_.clear();
    diag::DiagLog::log("音訊引擎已停止");
}

// Starting the stream waits on the sound server: the chunk goes to the player's own queue first, so
// the link that received it never waits.
void BroadcastAudioPlayer::play(std::vector<std::uint8_t> pcm, const net::AudioFormatInfo& format) {
    if (pcm.empty()) return;
    // The PCM is moved into the task, and the format is copied because the caller's reference may
    // not outlive the post.
    completionExecutor_->post([weak = weak_from_this(), pcm = std::move(pcm), format] {
        if (auto self = weak.lock()) self->playOnQueue(pcm, format);
    });
}

void BroadcastAudioPlayer::playAirPlay(const net::AirPlayAudioPacket& packet) {
    if (packet.pcm.empty()) return;
    completionExecutor_->post([weak = weak_from_this(), packet] {
        if (auto self = weak.lock()) self->playAirPlayOnQueue(packet);
    });
}

void BroadcastAudioPlayer::playOnQueue(const std::vector<std::uint8_t>& pcm, const net::AudioFormatInfo& format) {
    if (!ensureAutoStartedIfAllowed()) return;
    enqueue(pcm, {format.sampleRate, format.channels, format.bits, format.isFloat, format.interleaved});
}

void BroadcastAudioPlayer::playAirPlayOnQueue(const net::AirPlayAudioPacket& packet) {
    if (!ensureAutoStartedIfAllowed()) return;
    {
        std::lock_guard guard(lock_);
        if (lastSequenceNumber_) {
            // Uses 16-bit wraparound: going from 65535 to 1 gives a gap of 2, which counts one
            // lost packet. A gap of 1 is in order, and 0 is a duplicate. One step backwards gives
            // 65535 and counts nothing.
            const auto gap = static_cast<std::uint16_t>(packet.sequenceNumber - *lastSequenceNumber_);
            // Larger jumps, backwards ones included, are a restarted sender, not loss.
            if (gap >= 2 && gap <= 29999) droppedCount_ += gap - 1;
        }
        lastSequenceNumber_ = packet.sequenceNumber;
    }
    enqueue(packet.pcm, {packet.sampleRate, packet.channels, packet.bits, packet.isFloat, packet.isInterleaved});
}

bool BroadcastAudioPlayer::followSampleRateLocked(double rate) {
    // A non-finite rate becomes the default, and any rate is then clamped into range.
    if (!std::isfinite(rate)) rate = defaultSampleRate;
    rate = std::clamp(rate, minSampleRate, maxSampleRate);
    // Within 1 Hz counts as the current rate (44100.5 for 44100) and cancels any pending
    // candidate.
    if (std::abs(rate - activeSampleRate_) <= 1) {
        candidatePackets_ = 0;
        return true;
    }
    if (std::abs(rate - candidateRate_) <= 1) {
        ++candidatePackets_;
    } else {
        candidateRate_ = rate;
        candidatePackets_ = 1;
    }
    const double now = clock_.mediaSeconds();
    // A new rate must repeat for ratePersistPackets packets in a row, and the last rebuild must be
    // rebuildIntervalSeconds old. Until then those packets are refused and the caller counts them
    // as dropped. A different rate in between restarts the count at 1.
    if (candidatePackets_ < ratePersistPackets || now - lastRebuildAt_ < rebuildIntervalSeconds) return false;
    lastRebuildAt_ = now;
    candidatePackets_ = 0;
    // Everything queued was at the old rate and is discarded. The new stream is started only if
    // the player was running, and a failed start here is not reported.
    player_->stop();
    disconnectLocked();
    activeSampleRate_ = rate;
    connectLocked();
    isPrimed_ = false;
    queuedBuffers_ = 0;
    pending_.clear();
    inFlight_.clear();
    if (isRunning_) {
        std::string ignored;
        if (!engineRunningLocked()) engine_->start(ignored);
        player_->play();
    }
    diag::DiagLog::log("音訊引擎動態切換輸入取樣率為 " + rateText(rate) + "Hz");
    return true;
}

void BroadcastAudioPlayer::enqueue(const std::vector<std::uint8_t>& bytes, const SampleLayout& layout) {
    // A zero channel count is read as mono. Widths of 16 bits or more use bits/8 bytes (24-bit
    // gives 3). Anything narrower uses 1 byte. A packet shorter than one frame is ignored without
    // being counted.
    const std::size_t channels = std::max<std::size_t>(layout.channels, 1);
    const std::size_t bytesPerSample = layout.bits >= 16 ? layout.bits / 8 : 1;
    const std::size_t frameBytes = channels * bytesPerSample;
    if (bytes.size() < frameBytes) return;
    {
        std::lock_guard guard(lock_);
        // Checked before allocating, so a refused rate costs no decoding.
        if (!followSampleRateLocked(layout.sampleRate)) {
            ++droppedCount_;
            return;
        }
    }

    // Trailing bytes that do not fill a frame are ignored: 10 bytes of 16-bit stereo give 2
    // frames.
    const std::size_t frames = bytes.size() / frameBytes;
    std::shared_ptr<AudioChunk> chunk;
    // An oversized packet or a failed allocation counts as one drop instead of throwing out of the
    // executor task.
    if (bytes.size() <= maxChunkBytes) {
        try {
            chunk = std::make_shared<AudioChunk>(frames);
        } catch (const std::bad_alloc&) {
            chunk.reset();
        }
    }
    if (!chunk) {
        std::lock_guard guard(lock_);
        ++droppedCount_;
        return;
    }

    const util::ByteView data(bytes);
    // 16-bit samples are divided by 32768, so -32768 maps to exactly -1.0 and 32767 to just under
    // 1.
    if (layout.isFloat && layout.bits == 32) {
        deinterleave(*chunk, channels, layout.interleaved,
                     [&](std::size_t i) { return finiteSample(util::readLe32(data, i * 4)); });
    } else if (layout.bits == 16) {
        deinterleave(*chunk, channels, layout.interleaved,
                     [&](std::size_t i) { return static_cast<float>(util::readLe16Signed(data, i * 2)) / 32768.0f; });
    }
    // Any other sample format stays as the zeros the chunk was made with.

    std::lock_guard guard(lock_);
    // When pending_ is full the newest chunk is dropped, and the older ones are kept.
    if (pending_.size() >= maxPendingChunks) {
        ++droppedCount_;
        return;
    }
    pending_.push_back(std::move(chunk));
    ++receivedCount_;
    logStatusIfDueLocked();
    // Once primed, each chunk passes straight through, keeping pending_ empty. Before that, chunks
    // collect until preRollChunks are waiting, and then all go to the node together.
    if (isPrimed_) {
        auto next = std::move(pending_.front());
        pending_.pop_front();
        scheduleLocked(std::move(next));
    } else if (pending_.size() >= preRollChunks) {
        isPrimed_ = true;
        while (!pending_.empty()) {
            auto next = std::move(pending_.front());
            pending_.pop_front();
            scheduleLocked(std::move(next));
        }
    }
}

void BroadcastAudioPlayer::logStatusIfDueLocked() {
    // Uses wall time; a status line is written at most once per statusIntervalSeconds.
    const double now = std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
    if (now - lastStatLogAt_ <= statusIntervalSeconds) return;
    lastStatLogAt_ = now;
    diag::DiagLog::log("音訊播放狀態: 收到=" + std::to_string(receivedCount_) +
                       " 遺漏=" + std::to_string(droppedCount_) + " 待播=" + std::to_string(pending_.size()) +
                       " 在飛=" + std::to_string(inFlight_.size()));
}

void BroadcastAudioPlayer::scheduleLocked(AudioChunkPtr chunk) {
    // The chunk pointer lets onChunkFinished find it in inFlight_ by identity. The weak pointer
    // makes a completion that arrives after the player is gone do nothing.
    auto completion = [weak = weak_from_this(), chunk] {
        if (auto self = weak.lock()) self->onChunkFinished(chunk);
    };
    // A sender faster than the output fills the node; what does not fit is lost, not queued.
    if (!player_->schedule(chunk, std::move(completion))) {
        ++droppedCount_;
        return;
    }
    inFlight_.push_back(std::move(chunk));
    ++queuedBuffers_;
    // A stopped node would hold the chunk in silence, so scheduling also resumes it.
    if (!player_->isPlaying()) player_->play();
}

void BroadcastAudioPlayer::onChunkFinished(const AudioChunkPtr& chunk) {
    std::lock_guard guard(lock_);
    auto it = std::find(inFlight_.begin(), inFlight_.end(), chunk);
    // A chunk from before a stop, a rate change or an output change was already written off.
    if (it == inFlight_.end()) return;
    inFlight_.erase(it);
    queuedBuffers_ = std::max<std::int64_t>(queuedBuffers_ - 1, 0);
    // When the node runs dry, priming is cleared, and playback waits to gather a fresh pre-roll
    // instead of playing each chunk as it arrives.
    if (queuedBuffers_ == 0) isPrimed_ = false;
}

// Runs on the completion executor. It always rebuilds the stream at the current rate, but starts
// it only if the player was running; a failed start marks the player stopped.
void BroadcastAudioPlayer::onConfigurationChange() {
    std::lock_guard guard(lock_);
    const bool wasRunning = isRunning_;
    isPrimed_ = false;
    queuedBuffers_ = 0;
    pending_.clear();
    inFlight_.clear();
    player_->stop();
    disconnectLocked();
    connectLocked();
    if (!wasRunning) return;
    std::string error;
    if (!engine_->start(error)) {
        isRunning_ = false;
        diag::DiagLog::log("音訊路由變更後重啟失敗: " + error);
        return;
    }
    player_->play();
    diag::DiagLog::log("音訊輸出路由變更，已自動重連音訊引擎（" + rateText(activeSampleRate_) + "Hz Stereo）");
}

BroadcastAudioPlayer::Status BroadcastAudioPlayer::status() const {
    std::lock_guard guard(lock_);
    // Taken under one lock, so the counts are consistent with each other.
    return {isRunning_, isPrimed_, activeSampleRate_, receivedCount_, droppedCount_, pending_.size(), inFlight_.size()};
}

} // namespace tevorin::audio
