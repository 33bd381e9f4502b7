// How many frames of a multicast stream a student can show. Run in a student's network namespace
// while `tevorin-teacher stream --multicast --tier primary` sends: it joins the group as a student
// does and notes the sequence number and keyframe flag of every tier-tagged frame that reassembles.
//   multicast_delivery_bench receive --idle SECONDS --out FILE   until no frame came for SECONDS
//   multicast_delivery_bench analyse FILE --sent N --keyframes K [--target PERCENT] [--baseline-p95 MS]
//                                                              the figures, as text and JSON
// "delivered" counts frames that arrived; "intact" counts those whose whole reference chain since
// the last keyframe arrived too: a lost frame spoils every later one until the next keyframe.
#include "multicast/MulticastTransport.hpp"
#include "net/RelayFramePacket.hpp"
#include "net/StreamPackets.hpp"
#include "platform_linux/LinuxNetworkInfo.hpp"
#include "platform_linux/LinuxProcessRunner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tevorin;

namespace {

// Each message that arrives on the video port is recorded by its relay sequence number. Once no
// frame has come for the idle time, the sequence numbers are written to the file in ascending
// order, because the std::map iterates by key.
int receive(double idleSeconds, const std::string& path) {
    std::mutex mutex;
    // A sequence number that arrives twice overwrites its entry, so each number is written once.
    std::map<std::uint32_t, bool> frames; // seq -> keyframe
    // Steady-clock ticks of the latest arrival. Zero means nothing has arrived yet. The callback
    // writes it while the wait loop below reads it.
    std::atomic<std::int64_t> lastArrival{0};
    const auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    auto network = std::make_shared<platform::linux_impl::LinuxNetworkInfo>(
        std::make_shared<platform::linux_impl::LinuxProcessRunner>());
    auto receiver = multicast::MulticastTransport::create({nullptr, network, nullptr, {}, {}});
    receiver->startReceiver(multicast::kVideoPort, std::nullopt, [&](util::Bytes message) {
        // Messages that do not unpack as a relay frame packet are ignored and never count as
        // arrived.
        const auto packet = net::RelayFramePacket::unpack(message);
        if (!packet) return;
        const auto video = net::StreamPackets::unpackH264Frame(packet->innerFZHV);
        std::lock_guard lock(mutex);
        // A frame whose inner payload does not unpack as an H.264 frame still counts as arrived,
        // recorded as a non-keyframe.
        frames[packet->seq] = video && video->key;
        lastArrival = now();
    });
    // If the receiver is not running after the start call, the program exits with 1 at once
    // instead of waiting.
    if (!receiver->isRunning()) {
        std::cerr << "multicast_delivery_bench: cannot join the group\n";
        return 1;
    }
    // The idle time is converted to the clock's own ticks so it can be compared directly with
    // differences of now().
    const auto idle =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(idleSeconds))
            .count();
    const auto started = now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto last = lastArrival.load();
        // Before the first frame, the wait runs ten times the idle time from the start: --idle 3
        // gives up after 30 s with nothing received. After that, it ends 3 s after the last frame.
        // Because the check runs every 200 ms, the stop can come up to that much later.
        if (now() - (last == 0 ? started : last) > (last == 0 ? 10 * idle : idle)) break;
    }
    receiver->stop();
    std::ofstream out(path);
    // The lock is held while writing, so a late callback cannot change the map during the
    // iteration.
    std::lock_guard lock(mutex);
    for (const auto& [seq, key] : frames)
        out << seq << ' ' << (key ? 1 : 0) << '\n';
    // Returns 1 if the file could not be opened or a write failed.
    return out ? 0 : 1;
}

// Lines "SEQ KEY [TIMESTAMP_US ARRIVAL_US]": the receiver's own, or the student's --frame-log.
int analyse(const std::string& path, std::uint64_t sent, std::uint64_t sentKeyframes, double target,
            std::optional<double> baselineP95) {
    // A file that cannot be opened reads as empty, so every count is zero and the run still
    // returns 0.
    std::ifstream in(path);
    struct Seen {
        bool key = false;
        std::optional<double> latencyMs;
    };
    std::map<std::uint64_t, Seen> frames;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::uint64_t seq = 0, stamp = 0, arrival = 0;
        int key = 0;
        // Lines without both a sequence number and a key flag, such as blank lines, are skipped.
        if (!(fields >> seq >> key)) continue;
        Seen seen{key != 0, std::nullopt};
        // Latency is kept only if both extra fields parse and arrival is not before the stamp. For
        // example, stamp 1000 and arrival 13500 microseconds give 12.5 ms.
        if (fields >> stamp >> arrival && arrival >= stamp)
            seen.latencyMs = static_cast<double>(arrival - stamp) / 1000.0;
        frames.emplace(seq, seen); // the first arrival counts
    }
    std::uint64_t delivered = 0, intact = 0, keyframes = 0;
    std::vector<double> latencies;
    bool chain = false;
    // Only sequence numbers 0 to sent-1 are examined. The chain starts broken, so frames before
    // the first keyframe are never intact. Example with sent 5 and frames 0 (key), 1, 3, 4:
    // delivered is 4 and intact is 2, because the missing frame 2 spoils frames 3 and 4.
    for (std::uint64_t i = 0; i < sent; ++i) {
        const auto it = frames.find(i);
        if (it == frames.end()) {
            chain = false;
            continue;
        }
        ++delivered;
        if (it->second.key) {
            ++keyframes;
            chain = true;
        }
        if (chain) ++intact;
        if (it->second.latencyMs) latencies.push_back(*it->second.latencyMs);
    }
    std::sort(latencies.begin(), latencies.end());
    // The index is floor(q·n), clamped to the last element. With 10 latencies, p50 is element 5
    // and p95 is element 9. With no latencies, every quantile is 0.
    const auto quantile = [&](double q) {
        if (latencies.empty()) return 0.0;
        return latencies[std::min(latencies.size() - 1,
                                  static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
    };
    // Percentages are taken over the frames sent, and sent 0 yields 0 instead of dividing by zero.
    const auto percent = [&](std::uint64_t n) {
        return sent == 0 ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(sent);
    };
    const auto u = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
    std::printf(
        "  frames sent %llu: delivered %llu (%.2f %%), intact %llu (%.3f %%); keyframes received %llu of %llu\n",
        u(sent), u(delivered), percent(delivered), u(intact), percent(intact), u(keyframes), u(sentKeyframes));
    if (!latencies.empty())
        std::printf("  capture to arrival: p50 %.1f ms, p95 %.1f ms, p99 %.1f ms\n", quantile(0.5), quantile(0.95),
                    quantile(0.99));
    // The default target of 0 leaves this line out.
    if (target > 0)
        std::printf("  intact frames, target %.1f %%: %s\n", target, percent(intact) >= target ? "met" : "missed");
    // The baseline p95 is subtracted from this run's p95 and compared with a fixed 20 ms.
    if (baselineP95 && !latencies.empty())
        std::printf("  p95 added over the lossless run %.1f ms, target 20 ms: %s\n", quantile(0.95) - *baselineP95,
                    quantile(0.95) - *baselineP95 <= 20.0 ? "met" : "missed");
    // The JSON line is always printed. When no latencies were read, its quantiles are 0.
    std::printf("{\"framesSent\":%llu,\"delivered\":%llu,\"deliveredPercent\":%.3f,\"intact\":%llu,"
                "\"intactPercent\":%.3f,\"keyframesSent\":%llu,\"keyframesReceived\":%llu,\"p50Ms\":%.1f,"
                "\"p95Ms\":%.1f,\"p99Ms\":%.1f}\n",
                u(sent), u(delivered), percent(delivered), u(intact), percent(intact), u(sentKeyframes), u(keyframes),
                quantile(0.5), quantile(0.95), quantile(0.99));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Returns the word after the first occurrence of the name. A name given as the last argument
    // counts as absent.
    const auto option = [&](const std::string& name) -> std::optional<std::string> {
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == name) return args[i + 1];
        return std::nullopt;
    };
    const std::string mode = args.empty() ? "" : args[0];
    if (mode == "receive" && option("--idle") && option("--out"))
        return receive(std::stod(*option("--idle")), *option("--out"));
    // The file is the positional second argument, whatever it is.
    if (mode == "analyse" && args.size() >= 2 && option("--sent") && option("--keyframes")) {
        const auto baseline = option("--baseline-p95");
        return analyse(args[1], std::stoull(*option("--sent")), std::stoull(*option("--keyframes")),
                       std::stod(option("--target").value_or("0")),
                       baseline ? std::optional<double>(std::stod(*baseline)) : std::nullopt);
    }
    // Any other combination of arguments prints the usage text and exits with 2.
    std::cerr << "usage: multicast_delivery_bench receive --idle SECONDS --out FILE\n"
                 "       multicast_delivery_bench analyse FILE --sent N --keyframes K [--target PERCENT]\n"
                 "                                [--baseline-p95 MS]\n";
    return 2;
}
