#pragma once
// What the relay needs to know of an "FZHV" frame to cache it and to make a keyframe stand alone:
// whether it is an H.264 keyframe, and its parameter sets, from the header or from the access unit.
// Thread-safety: stateless functions, safe from any thread.
#include "util/ByteOrder.hpp"

#include <optional>

namespace tevorin::relay {

struct ParsedFZHVMetadata {
    bool isH264 = false;
    bool isKeyframe = true; // anything that is not H.264 counts as a keyframe
    std::optional<util::Bytes> sps;
    std::optional<util::Bytes> pps;
    std::optional<util::Bytes> avccPayload; // the access unit after the header and parameter sets
    bool needsParamInjection = false;       // the header left out a parameter set

    bool operator==(const ParsedFZHVMetadata&) const = default;
};

ParsedFZHVMetadata parseFZHVMetadata(util::ByteView frame);

// A keyframe with both parameter sets in its header; none when one is too long for the header.
std::optional<util::Bytes> buildFZHVFrame(util::ByteView sps, util::ByteView pps, util::ByteView avccPayload);

} // namespace tevorin::relay
