// Measures the student video pipeline on a recorded teacher stream (tevorin-teacher stream --record):
// the receive path per frame (parse, keyframe gate, decode, hand-over of the YUV picture to the main
// thread; nothing converted to RGB) against `ffmpeg -threads 1 -i STREAM -f null -` decoding the
// same H.264, with the decoder on as many threads as ffmpeg's, in processor time per frame (and by the
// wall clock, which on a shared machine includes others' work); per-frame latency from ingest to
// hand-over against the decoder's own time for that frame; and resident memory after one and after
// ten minutes of content. Prints one JSON object, then a line with the verdict on the target.
// Usage: video_pipeline_bench RECORDING [FFMPEG] [--fps N] [--smoke]
#include "Recording.hpp"

#include "app/NullMediaComponents.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "net/StreamPackets.hpp"
#include "video/BroadcastFrameSink.hpp"
#include "video/H264Decoder.hpp"
#include "video/JpegDecoder.hpp"
#include "video/StudentVideoPipeline.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <span>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace tevorin;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The receive path may take at most this many times ffmpeg's decoding time per frame.
constexpr double targetRatio = 1.10;

// Runs tasks at once on the caller's thread: the benchmark measures work, not queue hops.
class InlineExecutor final : public platform::Executor {
public:
    void post(platform::Task task) override { task(); }
};

// The recording's "FZFR" frames, each as its inner "FZHV" packet.
std::vector<util::Bytes> loadFrames(const std::string& path) {
    std::vector<util::Bytes> frames;
    for (auto& wire : bench::readRecording(path)) {
        if (util::hasMagic(wire, net::StreamPackets::frameMagic)) frames.emplace_back(wire.begin() + 4, wire.end());
    }
    return frames;
}

// The first `count` H.264 frames as a raw Annex B stream; its size in bytes.
std::size_t writeAnnexB(const std::vector<util::Bytes>& frames, std::size_t count, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const char startCode[4] = {0, 0, 0, 1};
    for (const auto& packet : std::span(frames).first(std::min(count, frames.size()))) {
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
    return static_cast<std::size_t>(out.tellp());
}

// Seconds some work took by the wall clock and on the processor. On a machine shared with other
// work, processor time is what the work itself costs; the wall clock adds whatever else ran.
struct Cost {
    double wall = 1e9;
    double cpu = 1e9;
    void keepLeast(const Cost& other) {
        wall = std::min(wall, other.wall);
        cpu = std::min(cpu, other.cpu);
    }
};

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::optional<Cost> runProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = SteadyClock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return Cost{std::chrono::duration<double>(SteadyClock::now() - start).count(),
                seconds(usage.ru_utime) + seconds(usage.ru_stime)};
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
    std::shared_ptr<video::BroadcastFrameSink> sink = video::BroadcastFrameSink::create(main);
    SteadyClock::time_point handedOverAt;
    std::uint64_t handedOver = 0;
    std::shared_ptr<video::StudentVideoPipeline> pipeline;

    PipelineRun() {
        sink->onImageChanged.connect([this] {
            handedOverAt = SteadyClock::now();
            ++handedOver;
        });
        pipeline = video::StudentVideoPipeline::create(video::StudentVideoPipeline::Dependencies{
            .decodeQueue = std::make_shared<InlineExecutor>(),
            .decoder = std::make_shared<video::H264Decoder>(),
            .stillImageDecoder = std::make_shared<video::JpegDecoder>(),
            .multicastVideo = std::make_shared<app::NullMulticastReceiver>("video"),
            .clock = clock,
            .timers = timers,
            .deliveryGenerationProvider = [s = sink] { return s->currentDeliveryGeneration(); },
            .audioClockProvider = [] { return std::optional<std::uint64_t>(); },
            .onDecodedImage =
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
    int fps = 30;
    if (auto at = std::find(args.begin(), args.end(), "--fps"); at != args.end() && at + 1 != args.end()) {
        fps = std::max(1, std::atoi((at + 1)->c_str()));
        args.erase(at, at + 2);
    }
    if (args.empty()) {
        std::cerr << "usage: video_pipeline_bench RECORDING [FFMPEG] [--fps N] [--smoke]\n";
        return 2;
    }
    const std::string ffmpeg = args.size() > 1 ? args[1] : "ffmpeg";
    const int rounds = smoke ? 1 : 3;
    const std::size_t perMinute = smoke ? 60 : static_cast<std::size_t>(fps) * 60;
    const auto frames = loadFrames(args[0]);
    if (frames.size() < 2) {
        std::cerr << "fewer than two video frames in " << args[0] << "\n";
        return 1;
    }
    platform::fake::ScopedDiagCapture diag; // to learn which backend the decoder chose
    const std::string stem = "/tmp/tevorin-bench-" + std::to_string(getpid());
    const std::string annexB = stem + ".h264";
    const std::string firstFrame = stem + "-first.h264";
    const std::size_t streamBytes = writeAnnexB(frames, frames.size(), annexB);
    writeAnnexB(frames, 1, firstFrame);

    // Decoding cost per frame, least of three: the receive path against ffmpeg decoding the same stream
    // on as many threads, discarding the pictures. ffmpeg's start-up (a run on the first frame alone)
    // is taken off its cost, so only decoding is compared.
    const std::string threads = std::to_string(video::H264Decoder::threadCount);
    const auto runFfmpeg = [&](const std::string& input) {
        return runProcess({ffmpeg, "-hide_banner", "-loglevel", "error", "-threads", threads, "-f", "h264", "-i", input,
                           "-f", "null", "-"});
    };
    Cost ffmpegCost, ffmpegStartup, pipelineCost;
    for (int round = 0; round < rounds; ++round) {
        const auto whole = runFfmpeg(annexB);
        const auto first = runFfmpeg(firstFrame);
        if (!whole || !first) {
            std::cerr << "could not run " << ffmpeg << "\n";
            return 1;
        }
        ffmpegCost.keepLeast(*whole);
        ffmpegStartup.keepLeast(*first);
        PipelineRun run;
        const auto start = SteadyClock::now();
        const double startCpu = processCpuSeconds();
        for (const auto& frame : frames)
            run.ingest(frame);
        pipelineCost.keepLeast(
            {std::chrono::duration<double>(SteadyClock::now() - start).count(), processCpuSeconds() - startCpu});
    }
    std::remove(annexB.c_str());
    std::remove(firstFrame.c_str());
    const auto frameCount = static_cast<double>(frames.size());
    const Cost ffmpegMsPerFrame{1000 * std::max(0.0, ffmpegCost.wall - ffmpegStartup.wall) / (frameCount - 1),
                                1000 * std::max(0.0, ffmpegCost.cpu - ffmpegStartup.cpu) / (frameCount - 1)};
    const Cost pipelineMsPerFrame{1000 * pipelineCost.wall / frameCount, 1000 * pipelineCost.cpu / frameCount};
    // A smoke run's few small frames can decode faster than ffmpeg's timing noise.
    const auto ratioOf = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; };
    const double ratio = ratioOf(pipelineMsPerFrame.cpu, ffmpegMsPerFrame.cpu);
    const bool targetMet = ffmpegMsPerFrame.cpu > 0 && ratio <= targetRatio;
    std::string backend = "unknown";
    for (const auto& line : diag.sink().lines()) {
        if (constexpr std::string_view prefix = "H.264 解碼後端："; line.starts_with(prefix))
            backend = line.substr(prefix.size());
    }

    // Latency per frame, and the decoder alone on the same frames.
    std::vector<double> latencyMs, decodeMs;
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
    report["streamMbitPerSecond"] =
        static_cast<double>(streamBytes) * 8 * fps / static_cast<double>(frames.size()) / 1e6;
    report["decoderBackend"] = backend;
    report["decoderThreads"] = video::H264Decoder::threadCount;
    report["receivePathCpuMsPerFrame"] = pipelineMsPerFrame.cpu;
    report["ffmpegCpuMsPerFrame"] = ffmpegMsPerFrame.cpu;
    report["ratio"] = ratio;
    report["targetRatio"] = targetRatio;
    report["targetMet"] = targetMet;
    report["receivePathWallMsPerFrame"] = pipelineMsPerFrame.wall;
    report["ffmpegWallMsPerFrame"] = ffmpegMsPerFrame.wall;
    report["wallRatio"] = ratioOf(pipelineMsPerFrame.wall, ffmpegMsPerFrame.wall);
    report["ffmpegStartupCpuMs"] = 1000 * ffmpegStartup.cpu;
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
    std::cout << std::fixed << std::setprecision(2) << "receive path " << pipelineMsPerFrame.cpu
              << " ms/frame, ffmpeg -threads " << threads << " " << ffmpegMsPerFrame.cpu
              << " ms/frame (processor time): " << ratio << " times (target " << targetRatio << ": "
              << (targetMet ? "met" : "missed") << "); wall clock " << pipelineMsPerFrame.wall << " against "
              << ffmpegMsPerFrame.wall << " ms/frame" << std::endl;
    return 0;
}
