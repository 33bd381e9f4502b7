// "FZHV" H.264 frame parser; a parsed frame must survive pack and parse unchanged.
#include "net/StreamPackets.hpp"

#include <cstddef>
#include <cstdint>

using tevorin::net::StreamPackets;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto frame = StreamPackets::unpackH264Frame({data, size});
    if (!frame) return 0;
    // A frame that parses never has an empty access unit.
    if (frame->annexB.empty()) __builtin_trap();
    using View = std::optional<tevorin::util::ByteView>;
    // Repacks from the parsed fields, passing each parameter set as a view only when the frame has
    // it.
    const auto repacked =
        StreamPackets::packH264Frame(frame->annexB, frame->key, frame->sps ? View(*frame->sps) : std::nullopt,
                                     frame->pps ? View(*frame->pps) : std::nullopt);
    // Packing may refuse some input, but never fields that came from a parse, and its result must
    // read back equal.
    if (!repacked) __builtin_trap();
    const auto again = StreamPackets::unpackH264Frame(*repacked);
    if (!again || *again != *frame) __builtin_trap();
    return 0;
}
