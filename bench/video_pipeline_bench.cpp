// Measures the student video pipeline on a recorded teacher stream (tevorin-teacher stream --record):
// throughput against `ffmpeg -threads 1` decoding the same H.264 to BGRA, per-frame latency from
// ingest to hand-over against the decoder's own time for that frame, and resident memory after one
// and after ten minutes of content. Prints one JSON object.
// Usage: video_pipeline_bench RECORDING [FFMPEG]
#include "app/NullMediaComponents.hpp"
#include "kiosk/BroadcastFrameSink.hpp"
#include "net/StreamPackets.hpp"
#include "platform/fake/ManualClock.hpp"
#include "platform/fake/ManualExecutor.hpp"
#include "platform/fake/ManualTimerFactory.hpp"
#include "video/H264Decoder.hpp"
#include "video/JpegDecoder.hpp"
#include "video/StudentVideoPipeline.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace tevorin;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Runs tasks at once on the caller's thread: the benchmark measures work, not queue hops.
class InlineExecutor final : public platform::Executor {
public:
    void post(platform::Task task) override { task(); }
};

std::vector<util::Bytes> loadFrames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<util::Bytes> frames;
    for (;;) {
        unsigned char header[4];
        if (!in.read(reinterpret_cast<char*>(header), 4)) break;
        const std::size_t n =
            (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) | (std::size_t(header[2]) << 8) | header[3];
        util::Bytes wire(n);
        if (!in.read(reinterpret_cast<char*>(wire.data()), static_cast<std::streamsize>(n))) break;
        // "FZFR" + inner "FZHV"
        if (n > 4 && wire[0] == 'F' && wire[1] == 'Z' && wire[2] == 'F' && wire[3] == 'R')
            frames.emplace_back(wire.begin() + 4, wire.end());
    }
    return frames;
}

void writeAnnexB(const std::vector<util::Bytes>& frames, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const char startCode[4] = {0, 0, 0, 1};
    for (const auto& packet : frames) {
        auto frame = net::StreamPackets::unpackH264Frame(packet);
        if (!frame) continue;
        for (const auto* set : {&frame->sps, &frame->pps}) {
            if (*set) {
                out.write(startCode, 4);
                out.write(reinterpret_cast<const char*>(set->value().data()),
                          static_cast<std::streamsize>(set->value().size()));
            }
        }
        const auto& au = frame->annexB;
        for (std::size_t i = 0; i + 4 <= au.size();) {
            const std::size_t n =
                (std::size_t(au[i]) << 24) | (std::size_t(au[i + 1]) << 16) | (std::size_t(au[i + 2]) << 8) | au[i + 3];
            if (i + 4 + n > au.size()) break;
            out.write(startCode, 4);
            out.write(reinterpret_cast<const char*>(au.data() + i + 4), static_cast<std::streamsize>(n));
            i += 4 + n;
        }
    }
}

double runSeconds(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = SteadyClock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct PipelineRun {
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    platform::fake::ManualClock clock;
    platform::fake::ManualTimerFactory timers{clock};
    std::shared_ptr<kiosk::BroadcastFrameSink> sink = kiosk::BroadcastFrameSink::create(main);
    SteadyClock::time_point handedOverAt;
    std::uint64_t handedOver = 0;
    std::shared_ptr<video::StudentVideoPipeline> pipeline;

    PipelineRun() {
        sink->onImageChanged.connect([this] {
            handedOverAt = SteadyClock::now();
            ++handedOver;
        });
        pipeline = video::StudentVideoPipeline::create(video::StudentVideoPipeline::Dependencies{
            std::make_shared<InlineExecutor>(), std::make_shared<video::H264Decoder>(),
            std::make_shared<video::JpegDecoder>(), std::make_shared<app::NullMulticastReceiver>("video"), clock,
            timers, [s = sink] { return s->currentDeliveryGeneration(); },
            [] { return std::optional<std::uint64_t>(); },
            [s = sink](video::DecodedImage image, std::uint64_t generation) {
                s->deliverDecodedImage(std::move(image), generation);
            }});
        pipeline->startUnicast();
    }
    void ingest(const util::Bytes& frame) {
        pipeline->ingestFrame(frame, std::nullopt);
        main->runUntilIdle(); // the hand-over to the main thread
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --smoke: one round and a "minute" of 60 frames, to prove the program still works, not to measure.
    const bool smoke = std::erase(args, std::string("--smoke")) > 0;
    if (args.empty()) {
        std::cerr << "usage: video_pipeline_bench RECORDING [FFMPEG] [--smoke]\n";
        return 2;
    }
    const std::string ffmpeg = args.size() > 1 ? args[1] : "ffmpeg";
    const int rounds = smoke ? 1 : 3;
    const std::size_t perMinute = smoke ? 60 : 30 * 60;
    const auto frames = loadFrames(args[0]);
    if (frames.empty()) {
        std::cerr << "no video frames in " << args[0] << "\n";
        return 1;
    }
    const std::string annexB = "/tmp/tevorin-bench-" + std::to_string(getpid()) + ".h264";
    writeAnnexB(frames, annexB);

    // Throughput: best of three, the pipeline against ffmpeg on one thread.
    double ffmpegSeconds = 1e9, pipelineSeconds = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const double f = runSeconds({ffmpeg, "-hide_banner", "-loglevel", "error", "-threads", "1", "-f", "h264", "-i",
                                     annexB, "-pix_fmt", "bgra", "-f", "null", "-"});
        if (f > 0) ffmpegSeconds = std::min(ffmpegSeconds, f);
        PipelineRun run;
        const auto start = SteadyClock::now();
        for (const auto& frame : frames)
            run.ingest(frame);
        pipelineSeconds = std::min(pipelineSeconds, std::chrono::duration<double>(SteadyClock::now() - start).count());
    }
    std::remove(annexB.c_str());

    // Latency per frame, and the decoder alone on the same frames.
    std::vector<double> latencyMs, decodeMs, ratio;
    {
        PipelineRun run;
        for (const auto& frame : frames) {
            const auto before = SteadyClock::now();
            const auto count = run.handedOver;
            run.ingest(frame);
            if (run.handedOver != count)
                latencyMs.push_back(std::chrono::duration<double, std::milli>(run.handedOverAt - before).count());
        }
        video::H264Decoder decoder;
        decoder.start([](video::DecodedImage) {});
        for (const auto& packet : frames) {
            auto frame = net::StreamPackets::unpackH264Frame(packet);
            if (!frame) continue;
            const auto before = SteadyClock::now();
            const auto sps = frame->sps ? std::optional<util::ByteView>(*frame->sps) : std::nullopt;
            const auto pps = frame->pps ? std::optional<util::ByteView>(*frame->pps) : std::nullopt;
            decoder.decode(frame->annexB, frame->key, sps, pps);
            decodeMs.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - before).count());
        }
    }

    // Memory: resident size after one and after ten minutes of content at 30 frames a second.
    long afterOneMinute = 0, afterTenMinutes = 0;
    {
        PipelineRun run;
        for (std::size_t i = 0; i < perMinute * 10; ++i) {
            run.ingest(frames[i % frames.size()]);
            if (i + 1 == perMinute) afterOneMinute = residentKiB();
        }
        afterTenMinutes = residentKiB();
    }

    boost::json::object report;
    report["frames"] = frames.size();
    report["ffmpegSeconds"] = ffmpegSeconds;
    report["pipelineSeconds"] = pipelineSeconds;
    report["throughputRatio"] = pipelineSeconds / ffmpegSeconds;
    report["latencyP50Ms"] = percentile(latencyMs, 0.5);
    report["latencyP99Ms"] = percentile(latencyMs, 0.99);
    report["decodeP50Ms"] = percentile(decodeMs, 0.5);
    report["decodeP99Ms"] = percentile(decodeMs, 0.99);
    report["latencyP99OverDecodeP99"] = percentile(latencyMs, 0.99) / std::max(1e-9, percentile(decodeMs, 0.99));
    report["rssAfter1MinKiB"] = afterOneMinute;
    report["rssAfter10MinKiB"] = afterTenMinutes;
    report["rssGrowthPercent"] =
        100.0 * static_cast<double>(afterTenMinutes - afterOneMinute) / static_cast<double>(afterOneMinute);
    std::cout << boost::json::serialize(report) << std::endl;
    return 0;
}
