// Measures the teacher's sound against the picture on a student, on a recording of the teacher tool
// (tevorin-teacher stream --audio ... --record FILE) replayed in real time, every message re-stamped
// on this machine's uptime clock and delayed by a random network jitter of 0 to 8 ms: the real
// RavivAvav player on the system's sound output (PulseAudio when a server answers) and the real video
// pipeline with its H.264 decoder. Prints one JSON object and one verdict line per target:
// - lip-sync: the audio clock at the moment each picture is shown, minus that picture's timestamp
//   (positive: the sound is ahead); p1 and p99 inside the ATSC IS-191 window, -45 ms to +15 ms;
// - packet to speaker: how long a packet's first frame waits before it is heard (what is buffered
//   ahead of it plus the output latency the server granted), targets 45 ms at the median and 60 ms
//   at p99;
// - underruns: the render callback finding the buffer empty while playing, target none (counted
//   until the last audio packet is in, so the stream running dry at its end is not one); and the
//   latency cuts, where the buffer skipped ahead after a second of holding more than it needed;
// - the render path: allocations made inside the output's render callbacks, target none.
// Usage: audio_sync_bench RECORDING [--smoke]
#include "Recording.hpp"

#include "app/NullMediaComponents.hpp"
#include "audio/RavivAvavPacket.hpp"
#include "audio/RavivAvavPlayer.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "net/RelayFramePacket.hpp"
#include "platform/AsioRuntime.hpp"
#include "platform/AsioTimerFactory.hpp"
#include "platform/NullAudioOutput.hpp"
#include "platform_linux/PulseAudioOutput.hpp"
#include "video/H264Decoder.hpp"
#include "video/JpegDecoder.hpp"
#include "video/StudentVideoPipeline.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

using namespace tevorin;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Allocations counted while a render callback runs on this thread.
thread_local bool t_inRender = false;
std::atomic<std::uint64_t> g_renderAllocations{0};
std::atomic<std::uint64_t> g_renderedFrames{0};

// Counts what the player's render callback allocates, around whatever output plays it.
class CountingAudioOutput final : public platform::AudioOutput {
public:
    explicit CountingAudioOutput(std::shared_ptr<platform::AudioOutput> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<platform::AudioOutputStream> makeStream(const Format& format, const std::string& name,
                                                            Callbacks callbacks) override {
        callbacks.render = [render = std::move(callbacks.render)](float* left, float* right, int frames) {
            t_inRender = true;
            render(left, right, frames);
            g_renderedFrames.fetch_add(static_cast<std::uint64_t>(frames), std::memory_order_relaxed);
            t_inRender = false;
        };
        return inner_->makeStream(format, name, std::move(callbacks));
    }

private:
    std::shared_ptr<platform::AudioOutput> inner_;
};

// Tells which recorded picture an image shows: decoded images are matched to the access unit they
// came from by the plane they own.
class TimestampingDecoder final : public video::FrameDecoder {
public:
    // A pattern that repeats gives the same bytes again minutes later: each unit knows every stamp it
    // was sent under, and the one nearest the decoder's clock is this showing's.
    TimestampingDecoder(std::map<std::size_t, std::vector<std::uint64_t>> stampsByUnit,
                        std::function<std::uint64_t()> now)
        : stampsByUnit_(std::move(stampsByUnit)), now_(std::move(now)) {}
    void start(ImageHandler onImage) override {
        inner_.start([this, onImage = std::move(onImage)](video::DecodedImage image) {
            {
                std::lock_guard lock(mutex_);
                stampsByPlane_[image.plane(0).data] = current_;
            }
            onImage(std::move(image));
        });
    }
    void stop() override { inner_.stop(); }
    std::optional<video::PictureSize> declaredPictureSize(util::ByteView unit,
                                                          std::optional<util::ByteView> sps) const override {
        return inner_.declaredPictureSize(unit, sps);
    }
    void decode(util::ByteView unit, bool key, std::optional<util::ByteView> sps,
                std::optional<util::ByteView> pps) override {
        current_ = 0;
        if (auto found = stampsByUnit_.find(hashOf(unit)); found != stampsByUnit_.end()) {
            const auto now = static_cast<double>(now_());
            current_ = *std::min_element(found->second.begin(), found->second.end(), [now](auto a, auto b) {
                return std::abs(static_cast<double>(a) - now) < std::abs(static_cast<double>(b) - now);
            });
        }
        inner_.decode(unit, key, sps, pps);
    }
    std::uint64_t stampOf(const video::DecodedImage& image) {
        std::lock_guard lock(mutex_);
        auto found = stampsByPlane_.find(image.plane(0).data);
        return found == stampsByPlane_.end() ? 0 : found->second;
    }
    static std::size_t hashOf(util::ByteView unit) {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(unit.data()), unit.size()));
    }

private:
    video::H264Decoder inner_;
    const std::map<std::size_t, std::vector<std::uint64_t>> stampsByUnit_;
    const std::function<std::uint64_t()> now_;
    std::uint64_t current_ = 0;
    std::mutex mutex_;
    std::map<const std::uint8_t*, std::uint64_t> stampsByPlane_;
};

struct Message {
    bool audio = false;
    std::uint64_t stampUs = 0; // as recorded
    util::Bytes wire;
    SteadyClock::time_point due;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

void writeStamp(util::Bytes& packet, std::uint64_t stamp) {
    for (int i = 0; i < 8; ++i)
        packet[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(stamp >> (56 - 8 * i));
}

// Repeats the recording until it lasts `seconds`: a long run without recording as long. Each repeat
// follows the last audio packet's end, so the sound runs on without a gap, with its audio numbered
// on as one stream; the recording starts with a keyframe, so the picture restarts cleanly.
void loop(std::vector<Message>& messages, double seconds) {
    std::uint64_t firstAudio = UINT64_MAX, audioEnd = 0;
    for (const auto& m : messages) {
        if (!m.audio) continue;
        firstAudio = std::min(firstAudio, m.stampUs);
        const auto frames = static_cast<std::uint64_t>(audio::RavivAvavPacket::unpack(m.wire)->frameCount);
        audioEnd = std::max(audioEnd, m.stampUs + frames * 1'000'000 / 48'000);
    }
    const std::uint64_t span = audioEnd - firstAudio;
    const auto repeats = static_cast<std::uint64_t>(std::ceil(seconds * 1e6 / static_cast<double>(span)));
    if (repeats <= 1) return;
    std::uint32_t sequences = 0;
    for (const auto& m : messages)
        if (m.audio) sequences = std::max(sequences, audio::RavivAvavPacket::unpack(m.wire)->sequence + 1);
    const std::size_t original = messages.size();
    messages.reserve(original * repeats);
    for (std::uint64_t r = 1; r < repeats; ++r) {
        for (std::size_t i = 0; i < original; ++i) {
            Message copy = messages[i];
            copy.stampUs += r * span;
            if (copy.audio) {
                const auto packet = *audio::RavivAvavPacket::unpack(copy.wire);
                copy.wire = audio::RavivAvavPacket::packEncoded(
                    packet.streamID, packet.sequence + static_cast<std::uint32_t>(r) * sequences, packet.frameCount,
                    packet.flags, packet.captureTimestampUs, packet.pcmBytes);
            }
            messages.push_back(std::move(copy));
        }
    }
}

} // namespace

// Every plain form of the global allocator, so each pair of new and delete stays matched.
namespace {
void* countedAllocation(std::size_t size) noexcept {
    if (t_inRender) g_renderAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* countedOrThrow(std::size_t size) {
    if (void* p = countedAllocation(size)) return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) {
    return countedOrThrow(size);
}
void* operator new[](std::size_t size) {
    return countedOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return countedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return countedAllocation(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool smoke = std::erase(args, std::string("--smoke")) > 0;
    double replaySeconds = 0;
    if (auto it = std::find(args.begin(), args.end(), "--seconds"); it != args.end() && it + 1 != args.end()) {
        replaySeconds = std::atof((it + 1)->c_str());
        args.erase(it, it + 2);
    }
    if (args.size() != 1) {
        std::cerr << "usage: audio_sync_bench RECORDING [--seconds N] [--smoke]\n";
        return 2;
    }
    std::vector<Message> messages;
    for (auto& wire : bench::readRecording(args[0])) {
        if (util::hasMagic(wire, net::Fzt2View::magic)) {
            auto frame = net::RelayFramePacket::unpack(wire);
            if (!frame || frame->timestampUs == 0) continue;
            messages.push_back({false, frame->timestampUs, std::move(wire), {}});
        } else if (auto packet = audio::RavivAvavPacket::unpack(wire); packet && packet->captureTimestampUs != 0) {
            messages.push_back({true, packet->captureTimestampUs, std::move(wire), {}});
        }
    }
    const auto audioCount = std::count_if(messages.begin(), messages.end(), [](auto& m) { return m.audio; });
    if (audioCount < 10 || messages.size() - static_cast<std::size_t>(audioCount) < 10) {
        std::cerr << "the recording needs timestamped audio and tiered video (tevorin-teacher --audio ...)\n";
        return 1;
    }
    loop(messages, replaySeconds);

    const auto& clock = platform::SystemClock::instance();
    platform::fake::ScopedDiagCapture diag; // the player's lines stay out of the report
    platform::AsioRuntime runtime(2);
    platform::AsioTimerFactory timers(runtime.context());
    auto system = platform::linux_impl::makeSystemAudioOutput(clock, timers, runtime.makeStrand("bench.null"));
    const bool pulse = dynamic_cast<platform::NullAudioOutput*>(system.get()) == nullptr;
    auto output = std::make_shared<CountingAudioOutput>(system);
    auto player = audio::RavivAvavPlayer::create({output, clock, runtime.makeStrand("tevorin.ravivavav.player")});

    // An output that sat idle may have played ahead and not ask for sound at once (a null sink does
    // this): the replay starts once it pulls at its steady pace, as a classroom's output would.
    player->ensureStarted();
    for (int i = 0; i < 50; ++i) {
        const auto before = g_renderedFrames.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (g_renderedFrames.load() - before >= 4000) break;
    }

    // The recording's schedule from a moment ahead on, on this machine's uptime clock; each stream in
    // order, each message a little late.
    const std::uint64_t firstStamp = std::min_element(messages.begin(), messages.end(), [](auto& a, auto& b) {
                                         return a.stampUs < b.stampUs;
                                     })->stampUs;
    const auto start = SteadyClock::now() + std::chrono::milliseconds(500);
    const std::uint64_t startUs = clock.uptimeMicros() + 500'000;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitterUs(0, 8000);
    std::map<std::size_t, std::vector<std::uint64_t>> stampsByUnit;
    SteadyClock::time_point lastAudio, lastVideo;
    for (auto& m : messages) {
        auto& last = m.audio ? lastAudio : lastVideo;
        m.due = std::max(last, start + std::chrono::microseconds(m.stampUs - firstStamp) +
                                   std::chrono::microseconds(jitterUs(random)));
        last = m.due;
        const std::uint64_t stamp = startUs + (m.stampUs - firstStamp);
        if (m.audio) {
            writeStamp(m.wire, stamp);
            continue;
        }
        auto frame = *net::RelayFramePacket::unpack(m.wire);
        frame.timestampUs = stamp;
        if (auto inner = net::StreamPackets::unpackH264Frame(frame.innerFZHV))
            stampsByUnit[TimestampingDecoder::hashOf(inner->annexB)].push_back(stamp);
        m.wire = frame.pack();
    }
    std::stable_sort(messages.begin(), messages.end(), [](auto& a, auto& b) { return a.due < b.due; });

    auto decoder =
        std::make_shared<TimestampingDecoder>(std::move(stampsByUnit), [&clock] { return clock.uptimeMicros(); });
    std::mutex resultsMutex;
    std::vector<double> syncMs;
    std::vector<double> waitMs;
    std::uint64_t shownWithoutClock = 0;
    std::uint64_t underruns = 0;
    auto pipeline = video::StudentVideoPipeline::create(video::StudentVideoPipeline::Dependencies{
        .decodeQueue = runtime.makeStrand("tevorin.student.videodecode"),
        .decoder = decoder,
        .stillImageDecoder = std::make_shared<video::JpegDecoder>(),
        .multicastVideo = std::make_shared<app::NullMulticastReceiver>("video"),
        .clock = clock,
        .timers = timers,
        .deliveryGenerationProvider = [] { return std::uint64_t{0}; },
        .audioClockProvider = [player] { return player->currentAudioClockUs(); },
        .onDecodedImage =
            [&](video::DecodedImage image, std::uint64_t) {
                const auto audioClock = player->currentAudioClockUs();
                const auto stamp = decoder->stampOf(image);
                std::lock_guard lock(resultsMutex);
                if (!audioClock || stamp == 0) {
                    ++shownWithoutClock;
                    return;
                }
                syncMs.push_back((static_cast<double>(*audioClock) - static_cast<double>(stamp)) / 1000.0);
            }});
    pipeline->startUnicast();

    const auto settle = start + std::chrono::seconds(smoke ? 0 : 1);
    for (auto& m : messages) {
        std::this_thread::sleep_until(m.due);
        if (m.audio) {
            const int frames = audio::RavivAvavPacket::unpack(m.wire)->frameCount;
            player->receive(m.wire);
            const auto stats = player->snapshotStats();
            // As the last packet lands: afterwards the stream runs dry, which is its end, not a fault.
            underruns = stats.underruns;
            if (SteadyClock::now() >= settle && stats.active) {
                // What is buffered ahead of this packet's first frame, then the device.
                waitMs.push_back(static_cast<double>(stats.bufferedMs) - frames * 1000.0 / 48000.0 +
                                 static_cast<double>(player->cachedOutputLatencyUs()) / 1000.0);
            }
        } else {
            auto frame = *net::RelayFramePacket::unpack(m.wire);
            pipeline->ingestFrame(std::move(frame.innerFZHV), frame.timestampUs);
        }
    }
    const std::uint64_t excessCuts = player->snapshotStats().excessCuts;
    const std::uint64_t underrunsAtEnd = player->snapshotStats().underruns;
    const double jitterMs = player->snapshotStats().jitterUs / 1000.0;
    const int prebufferMs =
        player->snapshotStats().prebufferFrames * 1000 / audio::RavivAvavRingBuffer::framesPerSecond;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pipeline->stop();
    player->stopSession();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::lock_guard lock(resultsMutex);
    boost::json::object report;
    report["output"] = pulse ? "pulseaudio" : "null (no sound server answered)";
    report["grantedLatencyMs"] = static_cast<double>(player->cachedOutputLatencyUs()) / 1000.0;
    report["requestedLatencyMs"] = static_cast<double>(player->requestedOutputLatencyUs()) / 1000.0;
    report["jitterMs"] = jitterMs;
    report["prebufferMs"] = prebufferMs;
    report["picturesShown"] = static_cast<std::int64_t>(syncMs.size());
    report["picturesShownWithoutAudioClock"] = static_cast<std::int64_t>(shownWithoutClock);
    report["syncP1Ms"] = percentile(syncMs, 0.01);
    report["syncP50Ms"] = percentile(syncMs, 0.50);
    report["syncP99Ms"] = percentile(syncMs, 0.99);
    report["packetToSpeakerP50Ms"] = percentile(waitMs, 0.50);
    report["packetToSpeakerP99Ms"] = percentile(waitMs, 0.99);
    report["underruns"] = static_cast<std::int64_t>(underruns);
    report["latencyCuts"] = static_cast<std::int64_t>(excessCuts);
    report["underrunsWithTheEndOfTheStream"] = static_cast<std::int64_t>(underrunsAtEnd);
    report["renderAllocations"] = static_cast<std::int64_t>(g_renderAllocations.load());
    std::cout << boost::json::serialize(report) << std::endl;

    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    const double syncP1 = percentile(syncMs, 0.01);
    const double syncP99 = percentile(syncMs, 0.99);
    const double waitP50 = percentile(waitMs, 0.50);
    const double waitP99 = percentile(waitMs, 0.99);
    const auto played = std::chrono::duration<double>(messages.back().due - start).count();
    std::cout << "audio sync: " << static_cast<int>(played) << " s of AAC-LC with 0-8 ms network jitter, "
              << waitMs.size() << " packets, " << syncMs.size() << " pictures\n";
    std::cout << "lip-sync p1: " << syncP1 << " ms (target >= -45 ms): " << verdict(!syncMs.empty() && syncP1 >= -45)
              << "\n"
              << "lip-sync p99: " << syncP99 << " ms (target <= +15 ms): " << verdict(!syncMs.empty() && syncP99 <= 15)
              << "\n"
              << "packet to speaker p50: " << waitP50
              << " ms (target <= 45 ms): " << verdict(!waitMs.empty() && waitP50 <= 45) << "\n"
              << "packet to speaker p99: " << waitP99
              << " ms (target <= 60 ms): " << verdict(!waitMs.empty() && waitP99 <= 60) << "\n"
              << "underruns: " << underruns << " (target 0): " << verdict(underruns == 0) << "\n"
              << "render path: " << g_renderAllocations.load()
              << " allocations (target 0): " << verdict(g_renderAllocations.load() == 0) << "\n";
    return 0;
}
