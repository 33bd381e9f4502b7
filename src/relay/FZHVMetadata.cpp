/*
 * Parses an FZHV video frame to learn whether it is an H.264 keyframe and to extract its SPS, PPS
 * and access unit. It also rebuilds a keyframe through net::StreamPackets. A frame that is too
 * short or lacks the video magic comes back as not H.264, which the struct counts as a keyframe.
 * Sets missing from the header are searched for in the access unit.
 */
#include "relay/FZHVMetadata.hpp"

#include "net/StreamPackets.hpp"

namespace tevorin::relay {

namespace {

constexpr std::size_t kMinimumFrameBytes = 10;
constexpr std::uint8_t kNalTypeSPS = 7;
constexpr std::uint8_t kNalTypePPS = 8;

util::Bytes slice(util::ByteView data, std::size_t from, std::size_t length) {
    return util::Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                       data.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// Parameter sets that a sender put inside the access unit (4-byte length-prefixed NAL units)
// instead of into the header.
void findParameterSetsInPayload(util::ByteView payload, ParsedFZHVMetadata& out) {
    std::size_t cursor = 0;
    while ((!out.sps || !out.pps) && payload.size() - cursor >= 5) {
        const std::size_t length = util::readBe32(payload, cursor);
        // A zero length, or one running past the payload's end, stops the scan and keeps whatever
        // sets were already found.
        if (length == 0 || length > payload.size() - cursor - 4) return;
        const std::size_t start = cursor + 4;
        // The low five bits of the first NAL byte are the H.264 unit type: 7 marks an SPS and 8 a
        // PPS.
        const std::uint8_t type = payload[start] & 0x1F;
        if (type == kNalTypeSPS && !out.sps) out.sps = slice(payload, start, length);
        if (type == kNalTypePPS && !out.pps) out.pps = slice(payload, start, length);
        cursor = start + length;
    }
}

} // namespace

ParsedFZHVMetadata parseFZHVMetadata(util::ByteView frame) {
    ParsedFZHVMetadata out;
    if (frame.size() < kMinimumFrameBytes || !util::hasMagic(frame, net::StreamPackets::videoMagic)) return out;
    out.isH264 = true;
    if (frame[4] != 1) {
        out.isKeyframe = false;
        return out;
    }
    const std::size_t spsLength = util::readBe16(frame, 5);
    const std::size_t ppsLength = util::readBe16(frame, 7);
    std::size_t cursor = net::StreamPackets::h264HeaderSize;
    if (spsLength != 0 && spsLength <= frame.size() - cursor) {
        out.sps = slice(frame, cursor, spsLength);
        cursor += spsLength;
    }
    if (ppsLength != 0 && ppsLength <= frame.size() - cursor) {
        out.pps = slice(frame, cursor, ppsLength);
        cursor += ppsLength;
    }
    if (cursor < frame.size()) out.avccPayload = slice(frame, cursor, frame.size() - cursor);
    if ((!out.sps || !out.pps) && out.avccPayload) findParameterSetsInPayload(*out.avccPayload, out);
    // This is set from the header lengths alone, even when the sets were then found in the access
    // unit.
    out.needsParamInjection = spsLength == 0 || ppsLength == 0;
    return out;
}

std::optional<util::Bytes> buildFZHVFrame(util::ByteView sps, util::ByteView pps, util::ByteView avccPayload) {
    return net::StreamPackets::packH264Frame(avccPayload, true, sps, pps);
}

} // namespace tevorin::relay
