// "FZS2" packet parser, then a sequence of packets pushed into a small ring buffer and pulled.
// Input: repeated [u16 length][packet bytes][u8 pull size]; a packet must round-trip where the
// builders can express it, and the ring output must stay within the input's amplitude.
#include "audio/RavivAvavPacket.hpp"
#include "audio/RavivAvavRingBuffer.hpp"
#include "fakes/ManualClock.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

using namespace tevorin;
using audio::RavivAvavPacket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::fake::ManualClock clock;
    audio::RavivAvavRingBuffer ring(clock, 8000);
    std::vector<float> left(2048), right(2048), outL(256 * 16), outR(256 * 16);
    size_t pos = 0;
    while (pos + 2 <= size) {
        const size_t len = std::min<size_t>((size_t{data[pos]} << 8 | data[pos + 1]), size - pos - 2);
        const tevorin::util::ByteView bytes(data + pos + 2, len);
        pos += 2 + len;

        const auto packet = RavivAvavPacket::unpack(bytes);
        if (packet && packet->channelCount == 2 && packet->sampleRateHz == 48000) {
            const auto again = RavivAvavPacket::unpack(
                RavivAvavPacket::packEncoded(packet->streamID, packet->sequence, packet->frameCount, packet->flags,
                                             packet->captureTimestampUs, packet->pcmBytes));
            if (!again || *again != *packet) __builtin_trap();
        }
        if (packet) {
            if (packet->isCompressedAAC()) {
                // Stand-in for decoder output: frames derived from the payload, within [-1, 1].
                const size_t frames = std::min<size_t>(packet->pcmBytes.size() * 8, left.size());
                for (size_t i = 0; i < frames; ++i) {
                    left[i] = static_cast<float>(packet->pcmBytes[i % packet->pcmBytes.size()]) / 255.0f;
                    right[i] = -left[i];
                }
                ring.pushPacket(*packet, audio::RavivAvavRingBuffer::DecodedStereo{std::span(left).first(frames),
                                                                                   std::span(right).first(frames)});
            } else {
                ring.pushPacket(*packet);
            }
        }
        if (pos < size) {
            const int frames = data[pos++] * 16;
            ring.pull(outL.data(), outR.data(), frames, 1.0f);
            for (int i = 0; i < frames; ++i) {
                if (!(std::fabs(outL[static_cast<size_t>(i)]) <= 1.0f) ||
                    !(std::fabs(outR[static_cast<size_t>(i)]) <= 1.0f)) {
                    __builtin_trap();
                }
            }
        }
        clock.advance(0.01);
        (void)ring.currentPlayoutTimestampUs(1000);
        const auto stats = ring.snapshotStats();
        if (stats.bufferedMs < 0 || stats.bufferedMs > 8000 * 1000 / 48000) __builtin_trap();
    }
    return 0;
}
