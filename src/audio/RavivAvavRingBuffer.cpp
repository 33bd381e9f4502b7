/*
 * Keeps the jitter buffer as two parallel float rings, one per channel, with all state under one
 * spin lock. pushPacket converts PCM, or takes decoded AAC frames, outside the lock. Under the
 * lock it handles stream changes, resyncs and duplicates, conceals short gaps, drops the oldest
 * frames on overflow and trims latency nobody needed. pull() drains contiguous runs for the render
 * thread: it starts only once the pre-buffer is reached, fades in, and on underrun stops playout
 * and decays the last output sample. Stamped packets feed the jitter estimate that sets the
 * thresholds, and anchor currentPlayoutTimestampUs in sender time.
 */
#include "audio/RavivAvavRingBuffer.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tevorin::audio {

namespace {

// Per-thread conversion space for PCM packets, so steady-state pushes do not allocate.
struct PcmScratch {
    std::vector<float> left;
    std::vector<float> right;
};
// Each pushing thread owns its vectors. resize() keeps their capacity, so after the first packet
// of a given length no push allocates. The spans taken from them are only read before pushPacket
// returns.
thread_local PcmScratch pcmScratch;

} // namespace

// Capacity is clamped to at least one frame so the index wraps and modulos never divide by zero.
// With no jitter and no packet yet, the first thresholds give a pre-buffer of min(0 + 720, 2160 +
// 0) = 720 frames, capped at half the ring.
RavivAvavRingBuffer::RavivAvavRingBuffer(const platform::Clock& clock, int capacityFrames)
    : clock_(clock), capacity_(std::max(capacityFrames, 1)), leftRing_(static_cast<std::size_t>(capacity_), 0.0f),
      rightRing_(static_cast<std::size_t>(capacity_), 0.0f) {
    updateThresholdsLocked();
}

// Clears positions and the jitter state but keeps counters, fade gain and the last output sample.
// Callers set the sequence and stream id themselves. With playoutActive_ false, the next pull
// waits for a full pre-buffer again.
void RavivAvavRingBuffer::clearPositionsLocked() {
    readIndex_ = 0;
    writeIndex_ = 0;
    available_ = 0;
    playoutActive_ = false;
    latestWriteEndTimestampUs_ = 0;
    // A new stream may come another way: its jitter is measured afresh.
    jitterUs_ = 0;
    haveTransit_ = false;
    lastPacketFrames_ = 0;
    windowStart_ = -1;
    updateThresholdsLocked();
}

// D is the arrival spacing minus the sender spacing, in µs, and the estimate moves 1/16 of the way
// toward |D|. Example: packets stamped 20000 µs apart that arrive 23000 µs apart give D = 3000,
// and the jitter goes from 0 to 187.5. The signed cast turns a backward sender stamp into a
// negative spacing. A step beyond maxTransitStepUs leaves the estimate alone but still re-anchors.
void RavivAvavRingBuffer::noteArrivalLocked(std::uint64_t senderUs, double arrivalSeconds) {
    if (haveTransit_) {
        const double arrivalDelta = (arrivalSeconds - lastArrivalSeconds_) * 1e6;
        const double senderDelta = static_cast<double>(static_cast<std::int64_t>(senderUs - lastSenderUs_));
        const double d = std::fabs(arrivalDelta - senderDelta);
        if (d <= maxTransitStepUs) jitterUs_ += (d - jitterUs_) / 16.0;
    }
    haveTransit_ = true;
    lastSenderUs_ = senderUs;
    lastArrivalSeconds_ = arrivalSeconds;
}

// Example: with 2000 µs of jitter, jitterFrames = 3 × 2000 × 48000 / 1e6 = 288 and margin =
// max(288, 720) = 720. After a 960-frame packet the pre-buffer is min(1680, 2448) = 1680, the high
// water 6240 and the trim target 2640.
void RavivAvavRingBuffer::updateThresholdsLocked() {
    const int jitterFrames =
        static_cast<int>(std::min(3.0 * jitterUs_ * framesPerSecond / 1e6, static_cast<double>(maxJitterMarginFrames)));
    const int margin = std::max(jitterFrames, minMarginFrames);
    int prebuffer = std::min(lastPacketFrames_ + margin, fixedPrebufferFrames + jitterFrames);
    // A ring too small for it (tests build small ones) still starts; overflow bounds it then.
    prebuffer = std::min(prebuffer, capacity_ / 2);
    thresholds_.prebufferFrames = prebuffer;
    thresholds_.highWaterFrames = prebuffer + highWaterOffsetFrames;
    thresholds_.targetTrimFrames = prebuffer + trimTargetOffsetFrames;
}

void RavivAvavRingBuffer::writeFrameLocked(float left, float right) {
    leftRing_[static_cast<std::size_t>(writeIndex_)] = left;
    rightRing_[static_cast<std::size_t>(writeIndex_)] = right;
    if (++writeIndex_ == capacity_) writeIndex_ = 0;
}

// The right span is read with the left span's indices, so it must be at least as long. pushPacket
// passes equal lengths shorter than the ring, so this loop wraps at most once.
void RavivAvavRingBuffer::writeFramesLocked(std::span<const float> left, std::span<const float> right) {
    // Copied as at most two contiguous runs around the end of the ring.
    std::size_t done = 0;
    while (done < left.size()) {
        const std::size_t run = std::min(left.size() - done, static_cast<std::size_t>(capacity_ - writeIndex_));
        std::copy_n(left.data() + done, run, leftRing_.data() + writeIndex_);
        std::copy_n(right.data() + done, run, rightRing_.data() + writeIndex_);
        done += run;
        writeIndex_ += static_cast<int>(run);
        if (writeIndex_ == capacity_) writeIndex_ = 0;
    }
}

void RavivAvavRingBuffer::pushPacket(const RavivAvavPacket& packet, std::optional<DecodedStereo> decoded) {
    // A mute/flush empties the buffer but adopts the packet's sequence and stream id. The next
    // packet therefore continues from here instead of counting as a new stream; counters survive.
    if (packet.isMuteFlush()) {
        std::lock_guard guard(lock_);
        clearPositionsLocked();
        lastSequence_ = packet.sequence;
        activeStreamID_ = packet.streamID;
        lastWriteWallTime_ = 0;
        latestPeak_ = 0;
        return;
    }

    // Convert and scan outside the lock: the render thread must never wait on this work.
    std::span<const float> left;
    std::span<const float> right;
    if (decoded) {
        // The shorter channel sets the frame count, and the extra samples of the longer one are
        // ignored.
        const std::size_t n = std::min(decoded->left.size(), decoded->right.size());
        left = decoded->left.first(n);
        right = decoded->right.first(n);
    } else {
        // Compressed bytes read as PCM would be loud noise: an AAC packet needs its decoded frames.
        if (packet.isCompressedAAC()) return;
        const int frames = packet.frameCount;
        // Any channel count below 2 is read as mono. Beyond two channels only the first two
        // samples of each frame are used. Samples are 16-bit little-endian, so a 960-frame stereo
        // packet needs 3840 bytes, and a shorter payload is dropped whole.
        const int channels = packet.channelCount < 2 ? 1 : packet.channelCount;
        if (frames < 1) return;
        const std::size_t needed = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels) * 2;
        if (packet.pcmBytes.size() < needed) return;
        pcmScratch.left.resize(static_cast<std::size_t>(frames));
        pcmScratch.right.resize(static_cast<std::size_t>(frames));
        const util::ByteView pcm(packet.pcmBytes);
        for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
            const std::size_t base = i * static_cast<std::size_t>(channels) * 2;
            // Dividing by 32768 maps -32768…32767 onto -1.0 up to just under 1.0.
            const float l = static_cast<float>(util::readLe16Signed(pcm, base)) / 32768.0f;
            pcmScratch.left[i] = l;
            pcmScratch.right[i] =
                channels == 1 ? l : static_cast<float>(util::readLe16Signed(pcm, base + 2)) / 32768.0f;
        }
        left = pcmScratch.left;
        right = pcmScratch.right;
    }
    const int count = static_cast<int>(left.size());
    // A packet must be shorter than the ring, so the overflow step below still leaves it room.
    if (count == 0 || count >= capacity_) return;
    float peak = 0;
    for (int i = 0; i < count; ++i) {
        peak = std::max(peak, std::max(std::fabs(left[static_cast<std::size_t>(i)]),
                                       std::fabs(right[static_cast<std::size_t>(i)])));
    }
    // Read once, before the lock, so every time recorded for this packet is the same instant.
    const double now = clock_.mediaSeconds();

    std::lock_guard guard(lock_);
    // A stream id of 0 never switches streams. Any other new id clears the buffer and forgets the
    // sequence.
    if (packet.streamID != 0 && packet.streamID != activeStreamID_) {
        activeStreamID_ = packet.streamID;
        lastSequence_.reset();
        clearPositionsLocked();
    }
    if (lastSequence_) {
        // The subtraction wraps, and a value past 2^31 counts as backward, with distance as the
        // shorter way round. Example: with the last sequence at 10, packet 5 gives distance 5 and
        // is dropped as older, while packet 310 gives distance 300 > 256 and resyncs.
        const std::uint32_t d = packet.sequence - *lastSequence_;
        const std::uint32_t distance = d > 0x8000'0000u ? 0u - d : d;
        if (distance > kResyncPackets) {
            // Seconds away either way: the sender started again (or someone sent a far sequence).
            // Following it costs a moment; refusing it would refuse the sender for good.
            lastSequence_.reset();
            clearPositionsLocked();
            ++resyncCount_;
        } else if (d == 0 || d > 0x8000'0000u) {
            return; // duplicate or a little older than the last accepted
        }
    }
    if (lastSequence_) {
        const std::uint32_t d = packet.sequence - *lastSequence_;
        // Only after an accepted predecessor and while playing: a step of 2 to 4 means 1 to 3
        // packets lost, each assumed as long as this one. Example: d = 3 with 960-frame packets
        // writes 1920 fading frames, capped by free space. Larger gaps up to the resync distance
        // continue without any fill.
        if (d >= 2 && d <= 4 && playoutActive_) {
            // Fill the hole with the last frame fading linearly to silence instead of a click.
            const int missing = static_cast<int>(d) - 1;
            const int fill = std::min(capacity_ - available_, count * missing);
            // The newest written frame sits just before writeIndex_, wrapping to the ring's last
            // slot.
            const int last = writeIndex_ == 0 ? capacity_ - 1 : writeIndex_ - 1;
            const float lastLeft = leftRing_[static_cast<std::size_t>(last)];
            const float lastRight = rightRing_[static_cast<std::size_t>(last)];
            for (int t = 1; t <= fill; ++t) {
                const float g = std::max(0.0f, 1.0f - static_cast<float>(t) / static_cast<float>(fill));
                writeFrameLocked(lastLeft * g, lastRight * g);
            }
            available_ += fill;
            concealedGapCount_ += static_cast<std::uint64_t>(missing);
        }
    }
    lastSequence_ = packet.sequence;
    noteLowWaterLocked(now);

    // Overflow drops the oldest frames by moving the read index, so the ring is exactly full after
    // the write. Example: with capacity 48000, 47500 buffered and a 960-frame packet, 460 are
    // dropped; available becomes 47040, then 48000.
    if (available_ + count > capacity_) {
        const int drop = available_ + count - capacity_;
        readIndex_ = (readIndex_ + drop) % capacity_;
        available_ = capacity_ - count;
    }
    writeFramesLocked(left, right);
    available_ += count;
    ++receivedPacketCount_;
    latestPeak_ = std::max(peak, latestPeak_ * 0.85f);
    lastPacketFrames_ = count;
    // Unstamped packets (0) leave the jitter estimate and the clock anchor untouched.
    if (packet.captureTimestampUs != 0) {
        noteArrivalLocked(packet.captureTimestampUs, now);
        // The sender time at the end of this packet: 960 frames add 20000 µs to its capture stamp.
        latestWriteEndTimestampUs_ =
            packet.captureTimestampUs + static_cast<std::uint64_t>(count) * 1'000'000u / framesPerSecond;
        lastWriteWallTime_ = now;
    }

    updateThresholdsLocked();
    // With a 1680-frame pre-buffer, more than 6240 buffered frames are cut back to 2640.
    if (available_ > thresholds_.highWaterFrames) skipLocked(available_ - thresholds_.targetTrimFrames);
}

// The crossfade rewrites the first 64 kept frames, so callers leave at least that many. The trim
// keeps at least 960, and the excess cut checks it explicitly. The weight runs from 0 to 63/64, so
// the first kept frame is entirely old audio.
void RavivAvavRingBuffer::skipLocked(int frames) {
    // Jump ahead, blending the first 64 frames kept from the old read position.
    const int newRead = (readIndex_ + frames) % capacity_;
    for (int j = 0; j < crossfadeFrames; ++j) {
        const float w = static_cast<float>(j) / static_cast<float>(crossfadeFrames);
        const auto from = static_cast<std::size_t>((readIndex_ + j) % capacity_);
        const auto to = static_cast<std::size_t>((newRead + j) % capacity_);
        leftRing_[to] = (1.0f - w) * leftRing_[from] + w * leftRing_[to];
        rightRing_[to] = (1.0f - w) * rightRing_[from] + w * rightRing_[to];
    }
    readIndex_ = newRead;
    available_ -= frames;
}

// Called before the new packet is written, so the level sampled is what the previous audio left.
// The window is dropped while not playing and restarts after each check, whether or not it cut.
void RavivAvavRingBuffer::noteLowWaterLocked(double now) {
    if (!playoutActive_) {
        windowStart_ = -1;
        return;
    }
    if (windowStart_ < 0) {
        windowStart_ = now;
        lowWater_ = available_;
        return;
    }
    lowWater_ = std::min(lowWater_, available_);
    if (now - windowStart_ < excessWindowSeconds) return;
    // The margin is the pre-buffer minus the packet itself, the jitter cushion. Example: a
    // 1680-frame pre-buffer with 960-frame packets gives 720. A low water of 3000 over the window
    // then cuts 2280 frames, which is above the 240-frame slack.
    const int margin = std::max(thresholds_.prebufferFrames - lastPacketFrames_, 0);
    const int excess = lowWater_ - margin;
    if (excess > excessSlackFrames && available_ - excess >= crossfadeFrames) {
        skipLocked(excess);
        ++excessCutCount_;
    }
    windowStart_ = now;
    lowWater_ = available_;
}

// Each frame multiplies the last sample by 0.9 and snaps it to zero below 1e-5, so audio that
// stops ends in a short exponential tail instead of a step. From full scale, zero is reached after
// about 110 frames.
void RavivAvavRingBuffer::decayTailLocked(float* leftOut, float* rightOut, int from, int to) {
    for (int i = from; i < to; ++i) {
        lastOutLeft_ *= 0.9f;
        lastOutRight_ *= 0.9f;
        if (std::fabs(lastOutLeft_) < 0.00001f) lastOutLeft_ = 0;
        if (std::fabs(lastOutRight_) < 0.00001f) lastOutRight_ = 0;
        leftOut[i] = lastOutLeft_;
        rightOut[i] = lastOutRight_;
    }
}

// Before playout, output is only the decay tail until the buffer reaches the pre-buffer. When the
// request is longer than the buffer, all buffered frames play and the underrun is counted. Playout
// then stops, the gain resets so the next start fades in, and the rest decays. Example: 512 frames
// asked, 300 buffered: 300 played, 212 decayed.
void RavivAvavRingBuffer::pull(float* leftOut, float* rightOut, int frames, float volume) {
    if (frames <= 0) return;
    std::lock_guard guard(lock_);
    const int buffered = available_;
    const int n = std::min(buffered, frames);
    if (!playoutActive_) {
        if (buffered < thresholds_.prebufferFrames) {
            decayTailLocked(leftOut, rightOut, 0, frames);
            currentGain_ = 0;
            latestPeak_ *= 0.92f;
            return;
        }
        playoutActive_ = true;
    }
    // Walk the ring in contiguous runs; the per-frame gain ramp only runs during the fade-in.
    int done = 0;
    // The rendered peak only grows here; reset() is what clears it.
    float peak = maxRenderedPeak_;
    while (done < n) {
        const int run = std::min(n - done, capacity_ - readIndex_);
        const float* srcL = leftRing_.data() + readIndex_;
        const float* srcR = rightRing_.data() + readIndex_;
        float* dstL = leftOut + done;
        float* dstR = rightOut + done;
        int i = 0;
        // Each frame raises the gain by 1/96, so the first frame after a start plays at 1/96 and
        // full gain arrives after 96 frames.
        for (; i < run && currentGain_ < 1.0f; ++i) {
            currentGain_ = std::min(1.0f, currentGain_ + 1.0f / static_cast<float>(fadeInFrames));
            dstL[i] = volume * currentGain_ * srcL[i];
            dstR[i] = volume * currentGain_ * srcR[i];
            peak = std::max(peak, std::max(std::fabs(dstL[i]), std::fabs(dstR[i])));
        }
        const float scale = volume * currentGain_;
        for (; i < run; ++i) {
            dstL[i] = scale * srcL[i];
            dstR[i] = scale * srcR[i];
            peak = std::max(peak, std::max(std::fabs(dstL[i]), std::fabs(dstR[i])));
        }
        done += run;
        readIndex_ += run;
        if (readIndex_ == capacity_) readIndex_ = 0;
    }
    // Remembers the last sample played, so a following underrun tail or pre-buffer wait continues
    // from it.
    if (n > 0) {
        lastOutLeft_ = leftOut[n - 1];
        lastOutRight_ = rightOut[n - 1];
    }
    maxRenderedPeak_ = peak;
    available_ = buffered - n;
    renderedFrameCount_ += static_cast<std::uint64_t>(n);
    if (buffered < frames) {
        ++underrunCount_;
        playoutActive_ = false;
        currentGain_ = 0;
        decayTailLocked(leftOut, rightOut, n, frames);
    }
}

// Sender time heard now is the stamped write end, minus the buffered audio, minus the output
// latency. Example: write end 10,000,000 µs, 2400 buffered frames (50,000 µs) and 15,000 µs
// latency give 9,935,000. It returns none when not playing, when nothing was stamped, or when the
// last stamped write is older than 0.35 s.
std::optional<std::uint64_t> RavivAvavRingBuffer::currentPlayoutTimestampUs(std::uint64_t outputLatencyUs) const {
    const double now = clock_.mediaSeconds();
    bool active = false;
    std::uint64_t writeEnd = 0;
    double writeTime = 0;
    int buffered = 0;
    {
        std::lock_guard guard(lock_);
        active = playoutActive_;
        writeEnd = latestWriteEndTimestampUs_;
        writeTime = lastWriteWallTime_;
        buffered = available_;
    }
    if (!active || writeEnd == 0 || now - writeTime > clockStalenessSeconds) return std::nullopt;
    // A clamp at 0 replaces any result that would fall before the stream's start.
    const std::uint64_t bufferedUs = static_cast<std::uint64_t>(buffered) * 1'000'000u / framesPerSecond;
    // Compared without forming the sum, which could wrap for an absurd latency.
    if (outputLatencyUs >= writeEnd || bufferedUs >= writeEnd - outputLatencyUs) return 0;
    return writeEnd - outputLatencyUs - bufferedUs;
}

RavivAvavRingBuffer::Stats RavivAvavRingBuffer::snapshotStats() const {
    std::lock_guard guard(lock_);
    // Widened to 64 bits before multiplying; 48000 buffered frames report 1000 ms.
    return Stats{receivedPacketCount_,
                 static_cast<int>(static_cast<std::int64_t>(available_) * 1000 / framesPerSecond),
                 latestPeak_,
                 playoutActive_,
                 renderedFrameCount_,
                 maxRenderedPeak_,
                 underrunCount_,
                 jitterUs_,
                 thresholds_.prebufferFrames,
                 excessCutCount_};
}

int RavivAvavRingBuffer::bufferedFrames() const {
    std::lock_guard guard(lock_);
    return available_;
}

std::uint64_t RavivAvavRingBuffer::concealedGapCount() const {
    std::lock_guard guard(lock_);
    return concealedGapCount_;
}

std::uint64_t RavivAvavRingBuffer::resyncCount() const {
    std::lock_guard guard(lock_);
    return resyncCount_;
}

double RavivAvavRingBuffer::jitterUs() const {
    std::lock_guard guard(lock_);
    return jitterUs_;
}

RavivAvavRingBuffer::Thresholds RavivAvavRingBuffer::thresholds() const {
    std::lock_guard guard(lock_);
    return thresholds_;
}

std::uint64_t RavivAvavRingBuffer::excessCutCount() const {
    std::lock_guard guard(lock_);
    return excessCutCount_;
}

std::uint64_t RavivAvavRingBuffer::underrunCount() const {
    std::lock_guard guard(lock_);
    return underrunCount_;
}

// Unlike a flush or a stream change, this also forgets the stream id and clears the counters, fade
// gain and last output sample. The next stamped or sequenced packet is taken as a fresh start.
void RavivAvavRingBuffer::reset() {
    std::lock_guard guard(lock_);
    lastSequence_.reset();
    clearPositionsLocked();
    currentGain_ = 0;
    lastOutLeft_ = 0;
    lastOutRight_ = 0;
    activeStreamID_ = 0;
    lastWriteWallTime_ = 0;
    receivedPacketCount_ = 0;
    concealedGapCount_ = 0;
    latestPeak_ = 0;
    renderedFrameCount_ = 0;
    maxRenderedPeak_ = 0;
    underrunCount_ = 0;
    excessCutCount_ = 0;
}

} // namespace tevorin::audio
