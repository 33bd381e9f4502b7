// One 480-frame packet pushed and the same number of frames pulled, in steady playout.
// Target: under 2 microseconds per push plus pull.
#include "audio/RavivAvavRingBuffer.hpp"

#include <benchmark/benchmark.h>

#include <vector>

using namespace tevorin;
using audio::RavivAvavPacket;
using audio::RavivAvavRingBuffer;

namespace {

void BM_PushPullDecoded480(benchmark::State& state) {
    RavivAvavRingBuffer ring(platform::SystemClock::instance());
    std::vector<float> left(480, 0.25f), right(480, -0.25f), outL(480), outR(480);
    // One decoded packet of 480 frames, reused for every push; only its sequence number changes.
    RavivAvavPacket packet{1, 0, 48000, 480, 2, RavivAvavPacket::flagAACELD, 1000, {1}};
    const RavivAvavRingBuffer::DecodedStereo decoded{left, right};
    // Five packets primed and one pull made before timing, so the timed loop runs against a buffer
    // that is already playing.
    for (int i = 0; i < 5; ++i) {
        // Each push carries the next sequence number, so every packet is a new one in the stream.
        ++packet.sequence;
        ring.pushPacket(packet, decoded);
    }
    ring.pull(outL.data(), outR.data(), 480, 1.0f);
    for (auto _ : state) {
        ++packet.sequence;
        // One packet in and 480 frames out per iteration keeps the buffered amount level, which is
        // the steady playout being measured.
        ring.pushPacket(packet, decoded);
        ring.pull(outL.data(), outR.data(), 480, 1.0f);
        benchmark::DoNotOptimize(outL.data());
    }
    // Checked after the loop: if playout stopped, the timings measured something other than steady
    // playout.
    if (!ring.snapshotStats().active) state.SkipWithError("playout stopped");
}
BENCHMARK(BM_PushPullDecoded480)->Unit(benchmark::kNanosecond);

void BM_PushPullPcm480(benchmark::State& state) {
    RavivAvavRingBuffer ring(platform::SystemClock::instance());
    // 960 samples fill 480 stereo frames, all with one value.
    std::vector<std::int16_t> samples(960, 1234);
    // Packed and then unpacked, so this packet comes through the same wire format as a received
    // PCM packet.
    auto packet = *RavivAvavPacket::unpack(RavivAvavPacket::pack(1, 0, 480, RavivAvavPacket::flagPCM, samples, 1000));
    std::vector<float> outL(480), outR(480);
    for (int i = 0; i < 5; ++i) {
        ++packet.sequence;
        ring.pushPacket(packet);
    }
    ring.pull(outL.data(), outR.data(), 480, 1.0f);
    for (auto _ : state) {
        ++packet.sequence;
        ring.pushPacket(packet);
        ring.pull(outL.data(), outR.data(), 480, 1.0f);
        benchmark::DoNotOptimize(outL.data());
    }
    if (!ring.snapshotStats().active) state.SkipWithError("playout stopped");
}
BENCHMARK(BM_PushPullPcm480)->Unit(benchmark::kNanosecond);

} // namespace
