// "FZAU" PCM audio parser with a pack/parse round trip.
#include "net/StreamPackets.hpp"

#include <cstddef>
#include <cstdint>

using tevorin::net::StreamPackets;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto audio = StreamPackets::unpackAudio({data, size});
    if (!audio) return 0;
    // The parsed samples and format are packed and parsed again, and both must come back equal, so
    // packing and unpacking agree on the layout.
    const auto again = StreamPackets::unpackAudio(StreamPackets::packAudio(audio->pcm, audio->format));
    if (!again || again->pcm != audio->pcm || !(again->format == audio->format)) __builtin_trap();
    return 0;
}
