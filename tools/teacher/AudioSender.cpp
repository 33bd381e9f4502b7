/*
 * Paces audio blocks from an AudioSource on a background thread and packs each block in the chosen
 * format before handing it to the sink. create opens the AAC encoder only for aacLC. start
 * launches run, which sleeps until each block's due time on the steady clock, fills the block and
 * passes it to sendBlock. stop sets stopping_ under the mutex and wakes the sleeping thread, so
 * run returns and the thread can be joined. Capture timestamps come from frame counts, not from
 * when a block actually left. sequence_ is used only on the sending thread.
 */
#include "AudioSender.hpp"

#include "audio/RavivAvavPacket.hpp"
#include "net/AirPlayAudioPacket.hpp"
#include "net/AudioFormatInfo.hpp"
#include "net/StreamPackets.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tevorin::teacher {

namespace {

using audio::RavivAvavPacket;

constexpr std::uint8_t legacyVersion = 1;
constexpr int pcmBits = 16;

// Frames per block: the encoder's packet length for AAC, otherwise RavivAvavPacket::chunkFrames.
// run paces and timestamps in these units.
int blockFrames(AudioSender::Format format) {
    return format == AudioSender::Format::aacLC ? RavivAvavAACEncoder::mode.framesPerPacket
                                                : RavivAvavPacket::chunkFrames;
}

// Interleaved 16-bit stereo, rounded and clipped.
std::vector<std::int16_t> toPcm16(std::span<const float> left, std::span<const float> right) {
    std::vector<std::int16_t> samples;
    // right must be at least as long as left, because only left's length drives the loop.
    samples.reserve(left.size() * 2);
    const auto convert = [](float x) {
        // Clamping first keeps out-of-range floats from wrapping: 1.0 becomes 32767 and -1.0
        // becomes -32767, so -32768 is never produced.
        return static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    };
    for (std::size_t i = 0; i < left.size(); ++i) {
        samples.push_back(convert(left[i]));
        samples.push_back(convert(right[i]));
    }
    return samples;
}

// The same samples as little-endian bytes, as the legacy packets carry them.
util::Bytes toBytes(const std::vector<std::int16_t>& samples) {
    util::Bytes bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t sample : samples) {
        // Going through uint16_t keeps the two's-complement bit pattern, so -1 becomes the bytes
        // 0xFF, 0xFF and 256 becomes 0x00, 0x01.
        const auto value = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(value));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return bytes;
}

} // namespace

std::unique_ptr<AudioSender> AudioSender::create(Options options, std::unique_ptr<AudioSource> source, PacketSink sink,
                                                 std::string& error) {
    std::unique_ptr<RavivAvavAACEncoder> encoder;
    // Only AAC-LC needs the encoder. If it fails to open, create returns null with error already
    // filled; the other formats cannot fail here.
    if (options.format == Format::aacLC) {
        encoder = RavivAvavAACEncoder::create(error);
        if (!encoder) return nullptr;
    }
    // Uses new rather than make_unique because the constructor is private.
    return std::unique_ptr<AudioSender>(
        new AudioSender(std::move(options), std::move(source), std::move(encoder), std::move(sink)));
}

AudioSender::AudioSender(Options options, std::unique_ptr<AudioSource> source,
                         std::unique_ptr<RavivAvavAACEncoder> encoder, PacketSink sink)
    : options_(std::move(options)), source_(std::move(source)), encoder_(std::move(encoder)), sink_(std::move(sink)) {}

// Stopping in the destructor joins the thread before the members it reads are destroyed.
AudioSender::~AudioSender() {
    stop();
}

void AudioSender::start() {
    // Call start once: assigning to a std::thread that is still joinable terminates the program.
    thread_ = std::thread([this] { run(); });
}

void AudioSender::stop() {
    {
        // The flag is set under the mutex, so a waitUntil that is checking its predicate cannot
        // miss the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Before start, or on a second call, there is no joinable thread, and only the flag is set.
    if (thread_.joinable()) thread_.join();
}

bool AudioSender::waitUntil(SteadyClock::time_point due) {
    std::unique_lock lock(mutex_);
    // wait_until with a predicate returns the predicate's value, which is true once stopping_ is
    // set. The negation is therefore true only when the deadline passed with no stop.
    return !wake_.wait_until(lock, due, [this] { return stopping_; });
}

void AudioSender::run() {
    const int frames = blockFrames(options_.format);
    // One frame lasts 1/sampleRate seconds; at 48000 Hz, for example, a 480-frame block ends 10 ms
    // after it starts.
    const auto frameDuration = std::chrono::duration<double>(1.0 / RavivAvavPacket::sampleRate);
    std::vector<float> left(static_cast<std::size_t>(frames)), right(left.size());
    // Each due time is computed from the block index against started, so a late wake-up does not
    // shift later blocks; they catch up instead.
    for (std::int64_t block = 0;; ++block) {
        const std::int64_t firstFrame = block * frames;
        // A block leaves once its last frame has been "captured".
        const auto due = options_.started + std::chrono::duration_cast<SteadyClock::duration>(
                                                frameDuration * static_cast<double>(firstFrame + frames));
        // When this block would end after flushAt, the thread waits until flushAt itself, sends
        // the single flush packet and ends. This last block is never filled or sent.
        if (options_.flushAt && std::chrono::duration<double>(due - options_.started).count() > *options_.flushAt) {
            if (!waitUntil(options_.started + std::chrono::duration_cast<SteadyClock::duration>(
                                                  std::chrono::duration<double>(*options_.flushAt))))
                return;
            sendFlush();
            return;
        }
        // A stop during the wait, or a source that returns false, ends the thread without a flush.
        if (!waitUntil(due) || !source_->fill(left, right)) return;
        sendBlock(firstFrame, left, right);
    }
}

std::uint64_t AudioSender::captureTimestamp(std::int64_t firstFrame) const {
    // Frames become microseconds with truncation (frame 480 at 48000 Hz gives 10000 µs). offsetUs
    // is then added, and the sum is counted from startUs.
    const std::int64_t sinceStartUs = firstFrame * 1'000'000 / RavivAvavPacket::sampleRate + options_.offsetUs;
    const std::int64_t us = static_cast<std::int64_t>(options_.startUs) + sinceStartUs;
    // The max also lifts a negative offset that would land at or below zero up to 1.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(us, 1)); // 0 would read as "no timestamp"
}

void AudioSender::sendBlock(std::int64_t firstFrame, std::span<const float> left, std::span<const float> right) {
    switch (options_.format) {
    case Format::aacLC: {
        std::vector<RavivAvavAACEncoder::AccessUnit> units;
        // The encoder may return zero, one or several access units per block, each with its own
        // first frame, so the timestamps follow the encoder's output. A failed encode drops the
        // block without counting anything.
        if (!encoder_->encode(left, right, units)) return;
        for (const auto& unit : units) {
            sendRavivAvav(RavivAvavPacket::packEncoded(
                options_.streamID, sequence_++, RavivAvavAACEncoder::mode.framesPerPacket,
                RavivAvavAACEncoder::mode.packetFlag, captureTimestamp(unit.firstFrame), unit.data));
            // packets_ counts each packet handed to the sink, not each block.
            packets_.fetch_add(1);
        }
        return;
    }
    case Format::pcm:
        // The PCM packet carries the block's own frame count and the interleaved samples, stamped
        // at the block's first frame.
        sendRavivAvav(RavivAvavPacket::pack(options_.streamID, sequence_++, static_cast<int>(left.size()),
                                            RavivAvavPacket::flagPCM, toPcm16(left, right),
                                            captureTimestamp(firstFrame)));
        packets_.fetch_add(1);
        return;
    // This legacy packet gets no sequence number or timestamp from here, only the audio format
    // alongside the bytes.
    case Format::fzau:
        sink_(net::StreamPackets::packAudio(
            toBytes(toPcm16(left, right)),
            net::AudioFormatInfo{RavivAvavPacket::sampleRate, RavivAvavPacket::channels, pcmBits, false, true}));
        packets_.fetch_add(1);
        return;
    case Format::apau: {
        net::AirPlayAudioPacket packet;
        packet.version = legacyVersion;
        // The 32-bit counter is cut to 16 bits, so the packet's sequence number goes from 65535
        // back to 0.
        packet.sequenceNumber = static_cast<std::uint16_t>(sequence_++);
        // Converts the microsecond capture time to nanoseconds.
        packet.ptsNanoseconds = captureTimestamp(firstFrame) * 1000;
        packet.sampleRate = RavivAvavPacket::sampleRate;
        packet.channels = RavivAvavPacket::channels;
        packet.bits = pcmBits;
        packet.isFloat = false;
        packet.isInterleaved = true;
        packet.pcm = toBytes(toPcm16(left, right));
        sink_(packet.pack());
        packets_.fetch_add(1);
        return;
    }
    }
}

void AudioSender::sendFlush() {
    // Only "FZS2" knows a flush; the legacy formats simply stop.
    if (options_.format != Format::aacLC && options_.format != Format::pcm) return;
    // A packet with zero frames, the mute/flush flag, no samples and timestamp 0, a value
    // captureTimestamp itself never returns.
    sendRavivAvav(RavivAvavPacket::pack(options_.streamID, sequence_++, 0, RavivAvavPacket::flagMuteFlush, {}, 0));
    packets_.fetch_add(1);
}

void AudioSender::sendRavivAvav(util::Bytes packet) {
    // The record hook sees the bytes before they are moved into the sink; both run on the sending
    // thread.
    if (options_.onRavivAvav) options_.onRavivAvav(packet);
    sink_(std::move(packet));
}

} // namespace tevorin::teacher
