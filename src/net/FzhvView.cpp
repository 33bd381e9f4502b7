/*
 * Reads "FZHV" frames in place and rebuilds keyframes that lack parameter sets. parse splits a
 * packet into the header's SPS and PPS and the access unit after them, without copying.
 * parameterSets copies those sets out and falls back to scanning the access unit's length-prefixed
 * NAL units. completeParameterSets hands a keyframe and remembered sets to
 * StreamPackets::packH264Frame so that both sets end up in the header.
 */
#include "net/FzhvView.hpp"

#include "net/H264Nal.hpp"
#include "net/StreamPackets.hpp"

namespace tevorin::net {

namespace {

// The key byte sits right after the 4-byte magic, and only a value of exactly 1 marks a keyframe.
constexpr std::size_t keyByteOffset = 4;
using h264::nalTypePPS;
using h264::nalTypeSPS;

util::Bytes copyOf(util::ByteView view) {
    return util::Bytes(view.begin(), view.end());
}

} // namespace

bool FzhvView::isFzhv(util::ByteView packet) {
    return packet.size() > keyByteOffset && util::hasMagic(packet, magic);
}

bool FzhvView::isKeyframePacket(util::ByteView packet) {
    return isFzhv(packet) && packet[keyByteOffset] == 1;
}

std::optional<FzhvView> FzhvView::parse(util::ByteView packet) {
    // This needs the 9-byte header plus one more byte, so a 9-byte packet is refused here even
    // though isFzhv accepts it.
    if (packet.size() < headerSize + 1 || !util::hasMagic(packet, magic)) return std::nullopt;
    FzhvView view;
    view.isKeyframe = isKeyframePacket(packet);
    const std::size_t spsLength = util::readBe16(packet, 5);
    const std::size_t ppsLength = util::readBe16(packet, 7);
    std::size_t cursor = headerSize;
    // An overrunning length is ignored rather than failing the parse: in a 20-byte packet with
    // spsLength 50, sps stays empty, the cursor stays at 9, and those 11 bytes become part of
    // avcc.
    if (spsLength != 0 && spsLength <= packet.size() - cursor) {
        view.sps = packet.subspan(cursor, spsLength);
        cursor += spsLength;
    }
    if (ppsLength != 0 && ppsLength <= packet.size() - cursor) {
        view.pps = packet.subspan(cursor, ppsLength);
        cursor += ppsLength;
    }
    view.avcc = packet.subspan(cursor);
    // This is set from the header lengths alone, so a zero length counts as lacking even when the
    // set turns up inside the access unit.
    view.headerLacksParameterSet = spsLength == 0 || ppsLength == 0;
    return view;
}

ParameterSets FzhvView::parameterSets() const {
    ParameterSets sets;
    if (!sps.empty()) sets.sps = copyOf(sps);
    if (!pps.empty()) sets.pps = copyOf(pps);
    // Some senders put the sets inside the access unit instead of into the header.
    std::size_t cursor = 0;
    // Scanning stops once both sets are known, or when fewer than five bytes remain, which is the
    // least needed for a 4-byte length plus one NAL header byte.
    while ((!sets.sps || !sets.pps) && avcc.size() - cursor >= 5) {
        const std::size_t length = util::readBe32(avcc, cursor);
        // A zero or overrunning length ends the scan with whatever was found so far; the bound
        // keeps cursor + 4 + length inside avcc.
        if (length == 0 || length > avcc.size() - cursor - 4) break;
        const auto unit = avcc.subspan(cursor + 4, length);
        const std::uint8_t type = h264::nalType(unit[0]);
        if (type == nalTypeSPS && !sets.sps) sets.sps = copyOf(unit);
        if (type == nalTypePPS && !sets.pps) sets.pps = copyOf(unit);
        cursor += 4 + length;
    }
    return sets;
}

std::optional<util::Bytes> completeParameterSets(const FzhvView& frame, const ParameterSets& sets) {
    if (!frame.isKeyframe || !frame.headerLacksParameterSet || !sets.sps || !sets.pps || frame.avcc.empty())
        return std::nullopt;
    // The frame's access unit is passed unchanged, together with the key flag and both remembered
    // sets.
    return StreamPackets::packH264Frame(frame.avcc, true, *sets.sps, *sets.pps);
}

} // namespace tevorin::net
