#pragma once
// Sends the teacher tool's audio in real time, over a link or by multicast, on its own thread: AAC-LC or 16-bit PCM
// as "FZS2" packets, or the legacy "FZAU" / "APAU" PCM packets. Capture timestamps come from the
// pacing schedule on the uptime clock the video frames use, so audio and video of one instant
// carry one time.
// Thread-safety: start() and stop() from the thread that owns it; the counters from any thread.
#include "AudioSource.hpp"
#include "RavivAvavAACEncoder.hpp"

#include "util/ByteOrder.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tevorin::teacher {

class AudioSender {
public:
    enum class Format { aacLC, pcm, fzau, apau };
    using SteadyClock = std::chrono::steady_clock;

    struct Options {
        Format format = Format::aacLC;
        std::uint16_t streamID = 1;
        // The uptime clock (µs) at `started`: frame 0 of the audio is captured then.
        std::uint64_t startUs = 0;
        SteadyClock::time_point started;
        std::int64_t offsetUs = 0;     // added to every capture timestamp
        std::optional<double> flushAt; // seconds after `started`: one mute/flush packet, then silence
        // Sees every "FZS2" packet as it is sent, on the sender's thread (for --record).
        std::function<void(const util::Bytes&)> onRavivAvav;
    };

    // None with `error` filled when the AAC encoder cannot be opened.
    // Takes each packed audio packet; called on the sender's thread.
    using PacketSink = std::function<void(util::Bytes packet)>;

    static std::unique_ptr<AudioSender> create(Options options, std::unique_ptr<AudioSource> source, PacketSink sink,
                                               std::string& error);
    ~AudioSender();

    void start();
    // Ends and joins the thread; nothing is sent after it returns.
    void stop();
    std::int64_t packets() const { return packets_.load(); }

private:
    AudioSender(Options options, std::unique_ptr<AudioSource> source, std::unique_ptr<RavivAvavAACEncoder> encoder,
                PacketSink sink);
    void run();
    // Sleeps until `due`; false when stop() came first.
    bool waitUntil(SteadyClock::time_point due);
    std::uint64_t captureTimestamp(std::int64_t firstFrame) const;
    void sendBlock(std::int64_t firstFrame, std::span<const float> left, std::span<const float> right);
    void sendFlush();
    void sendRavivAvav(util::Bytes packet);

    const Options options_;
    std::unique_ptr<AudioSource> source_;
    std::unique_ptr<RavivAvavAACEncoder> encoder_; // AAC-LC only
    PacketSink sink_;
    std::uint32_t sequence_ = 0;
    std::atomic<std::int64_t> packets_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tevorin::teacher
