// What parity repairs, in process: a synthetic 1080p30 stream at 20 Mbit/s (a keyframe every 60
// frames, about five times a predicted frame) is framed with XOR or Reed-Solomon parity, datagrams
// are dropped by the teacher tool's loss model (1 % random; 5 % in bursts of 4 on average), and the
// rest go through a ChunkReassembler. Per case: frames delivered; frames intact (the whole
// reference chain since the last keyframe arrived: a lost frame spoils every later one until the
// next keyframe); parity bytes as a share of chunk bytes; the receiver's time per repaired message
// (all its datagrams, decoding included), p95. Every delivered frame is compared with what was sent.
// Parity alone: what it leaves, students ask the teacher for (multicast_delivery measures the whole).
//   multicast_repair_bench [--smoke] [--frames N] [--share PERCENT] [--seed N]
// --smoke: 300 frames, a check that it still runs. The loss model checks its own long-run share
// and mean burst first; a failed check or a wrong frame exits with 1.
#include "LossModel.hpp"
#include "multicast/ChunkConstants.hpp"
#include "multicast/ChunkFramer.hpp"
#include "multicast/ChunkReassembler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace tevorin;
using Scheme = multicast::ChunkFramer::ParityScheme;

namespace {

constexpr int fps = 30;
constexpr int keyframeInterval = 60;
constexpr double bitsPerSecond = 20e6;
// Per keyframe interval: 59 predicted frames and one keyframe worth five of them.
constexpr double predictedBytes = bitsPerSecond / 8 * keyframeInterval / fps / (keyframeInterval - 1 + 5);

struct Stream {
    std::vector<std::size_t> sizes;
    util::Bytes noise; // frame contents are slices of it
};

Stream makeStream(std::size_t frames, std::uint32_t seed) {
    Stream s;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> spread(0.8, 1.2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double scale = i % keyframeInterval == 0 ? 5.0 : 1.0;
        s.sizes.push_back(static_cast<std::size_t>(predictedBytes * scale * spread(random)));
    }
    s.noise.resize(1 << 20);
    for (auto& b : s.noise)
        b = static_cast<std::uint8_t>(random());
    return s;
}

// "FZHV" (video: always chunked), the frame number, then noise.
void buildFrame(const Stream& s, std::size_t index, util::Bytes& out) {
    const std::size_t size = std::max<std::size_t>(s.sizes[index], 8);
    out.resize(size);
    std::memcpy(out.data(), "FZHV", 4);
    for (int b = 0; b < 4; ++b)
        out[4 + b] = static_cast<std::uint8_t>(index >> (24 - 8 * b));
    const std::size_t offset = (index * 7919) % (s.noise.size() / 2);
    for (std::size_t at = 8; at < size;) {
        const std::size_t n = std::min(size - at, s.noise.size() - offset);
        std::memcpy(out.data() + at, s.noise.data() + offset, n);
        at += n;
    }
}

struct Condition {
    const char* name;
    double loss;
    double meanBurst;
    double target; // frames delivered, percent
};

struct Result {
    double delivered = 0, intact = 0, parityShare = 0, repairP95Us = 0, cleanP95Us = 0;
    std::size_t repaired = 0, wrong = 0;
};

double p95(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

Result run(const Stream& stream, Scheme scheme, double share, const Condition& condition, std::uint32_t seed) {
    multicast::ChunkFramer framer([] { return 1u; });
    framer.setParityScheme(scheme);
    framer.setParityShare(share);
    teacher::LossModel loss(condition.loss, condition.meanBurst, seed);
    multicast::ChunkReassembler receiver;
    std::vector<util::Bytes> datagrams;
    util::Bytes frame;
    std::uint64_t chunkBytes = 0, parityBytes = 0;
    std::vector<bool> arrived(stream.sizes.size(), false);
    std::vector<double> repairUs, cleanUs;
    Result result;
    for (std::size_t i = 0; i < stream.sizes.size(); ++i) {
        buildFrame(stream, i, frame);
        datagrams.clear();
        framer.frame(
            frame, [&](util::ByteView d) { datagrams.emplace_back(d.begin(), d.end()); }, [](auto) {});
        bool chunkLost = false;
        std::chrono::steady_clock::duration spent{};
        for (const auto& d : datagrams) {
            const bool isChunk = util::hasMagic(d, multicast::chunkMagic);
            if (isChunk) {
                chunkBytes += d.size() - multicast::chunkHeaderSize;
            } else {
                parityBytes += d.size() - (util::hasMagic(d, multicast::rsMagic) ? multicast::rsHeaderSize
                                                                                 : multicast::fecHeaderSize);
            }
            if (loss.drop()) {
                chunkLost = chunkLost || isChunk;
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            auto message = receiver.ingest(d);
            spent += std::chrono::steady_clock::now() - start;
            if (!message) continue;
            if (*message != frame) {
                ++result.wrong;
                continue;
            }
            arrived[i] = true;
            (chunkLost ? repairUs : cleanUs).push_back(std::chrono::duration<double, std::micro>(spent).count());
        }
    }
    std::size_t delivered = 0, intact = 0;
    bool chain = false;
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        if (!arrived[i]) {
            chain = false;
            continue;
        }
        ++delivered;
        if (i % keyframeInterval == 0) chain = true;
        if (chain) ++intact;
    }
    const double frames = static_cast<double>(arrived.size());
    result.delivered = 100.0 * static_cast<double>(delivered) / frames;
    result.intact = 100.0 * static_cast<double>(intact) / frames;
    result.parityShare = 100.0 * static_cast<double>(parityBytes) / static_cast<double>(chunkBytes);
    result.repaired = repairUs.size();
    result.repairP95Us = p95(repairUs);
    result.cleanP95Us = p95(cleanUs);
    return result;
}

// The loss model's long-run share and mean burst with a fixed seed, against what it was asked for.
bool lossModelHolds() {
    struct Check {
        double share, meanBurst, expectedBurst;
    };
    bool ok = true;
    for (const Check c : {Check{0.01, 1, 1 / 0.99}, Check{0.05, 4, 4}}) {
        teacher::LossModel model(c.share, c.meanBurst, 7);
        const int draws = 2'000'000;
        std::size_t dropped = 0, bursts = 0;
        bool previous = false;
        for (int i = 0; i < draws; ++i) {
            const bool d = model.drop();
            dropped += d ? 1 : 0;
            bursts += d && !previous ? 1 : 0;
            previous = d;
        }
        const double share = static_cast<double>(dropped) / draws;
        const double burst = bursts == 0 ? 0 : static_cast<double>(dropped) / static_cast<double>(bursts);
        const bool pass =
            std::abs(share - c.share) < 0.04 * c.share && std::abs(burst - c.expectedBurst) < 0.04 * c.expectedBurst;
        std::printf("loss model %.0f %% mean burst %.0f: share %.3f %%, mean burst %.2f: %s\n", c.share * 100,
                    c.meanBurst, share * 100, burst, pass ? "ok" : "FAILED");
        ok = ok && pass;
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t frames = 18'000; // ten minutes
    double share = multicast::defaultParityShare;
    std::uint32_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--smoke") {
            frames = 300;
        } else if (arg == "--frames" && hasValue) {
            frames = std::max(1ul, std::stoul(argv[++i]));
        } else if (arg == "--share" && hasValue) {
            share = std::stod(argv[++i]) / 100.0;
        } else if (arg == "--seed" && hasValue) {
            seed = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: multicast_repair_bench [--smoke] [--frames N] [--share PERCENT] [--seed N]\n");
            return 2;
        }
    }
    if (!lossModelHolds()) return 1;

    const Stream stream = makeStream(frames, seed);
    double bytes = 0;
    for (const auto size : stream.sizes)
        bytes += static_cast<double>(size);
    std::printf(
        "multicast repair: %zu frames of 1080p30 (%.1f Mbit/s, keyframe every %d), Reed-Solomon share %.1f %%\n",
        frames, bytes * 8 / (static_cast<double>(frames) / fps) / 1e6, keyframeInterval, share * 100);

    const Condition conditions[] = {{"1 % random", 0.01, 1, 99.9}, {"5 % bursty (mean 4)", 0.05, 4, 99.5}};
    const std::pair<Scheme, const char*> schemes[] = {{Scheme::xorGroups, "xor"}, {Scheme::reedSolomon, "rs"}};
    std::string json = "{\"bench\":\"multicast_repair\",\"frames\":" + std::to_string(frames) + ",\"cases\":[";
    bool wrong = false;
    for (const auto& condition : conditions) {
        for (const auto& [scheme, name] : schemes) {
            const Result r = run(stream, scheme, share, condition, seed);
            wrong = wrong || r.wrong != 0;
            std::printf("%-3s %-20s delivered %7.3f %%  intact %7.3f %%  parity %5.2f %% of chunk bytes  "
                        "repaired %6zu, p95 %7.1f us (clean p95 %6.1f us)  target %.1f %% by parity alone %s; "
                        "parity share <= 12.5 %%: %s\n",
                        name, condition.name, r.delivered, r.intact, r.parityShare, r.repaired, r.repairP95Us,
                        r.cleanP95Us, condition.target, r.delivered >= condition.target ? "met" : "missed",
                        r.parityShare <= 12.5 ? "met" : "missed");
            char line[512];
            std::snprintf(line, sizeof line,
                          "%s{\"fec\":\"%s\",\"loss\":%.3f,\"meanBurst\":%.1f,\"deliveredPercent\":%.3f,"
                          "\"intactPercent\":%.3f,\"parityPercent\":%.3f,\"repaired\":%zu,\"repairP95Us\":%.1f,"
                          "\"cleanP95Us\":%.1f,\"targetPercent\":%.1f,\"targetMet\":%s,\"wrongFrames\":%zu}",
                          json.back() == '[' ? "" : ",", name, condition.loss * 100, condition.meanBurst, r.delivered,
                          r.intact, r.parityShare, r.repaired, r.repairP95Us, r.cleanP95Us, condition.target,
                          r.delivered >= condition.target ? "true" : "false", r.wrong);
            json += line;
        }
    }
    std::printf("%s]}\n", json.c_str());
    if (wrong) std::fprintf(stderr, "multicast_repair_bench: a delivered frame differs from the one sent\n");
    return wrong ? 1 : 0;
}
