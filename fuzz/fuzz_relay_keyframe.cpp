// The relay's "FZHV" keyframe reader; a keyframe it completes must read back with both parameter
// sets in the header and the same access unit.
#include "relay/FZHVMetadata.hpp"

#include <cstddef>
#include <cstdint>

using tevorin::relay::ParsedFZHVMetadata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed = tevorin::relay::parseFZHVMetadata({data, size});
    if (!parsed.isH264 && !parsed.isKeyframe) __builtin_trap();
    if (!parsed.sps || !parsed.pps || !parsed.avccPayload) return 0;
    const auto rebuilt = tevorin::relay::buildFZHVFrame(*parsed.sps, *parsed.pps, *parsed.avccPayload);
    if (!rebuilt) return 0; // a set from the access unit too long for the header
    const ParsedFZHVMetadata expected{true, true, parsed.sps, parsed.pps, parsed.avccPayload, false};
    if (tevorin::relay::parseFZHVMetadata(*rebuilt) != expected) __builtin_trap();
    return 0;
}
