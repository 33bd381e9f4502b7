#pragma once
// An "FZHV" H.264 frame read in place: the key byte, the header's parameter sets and the access
// unit, and the one completion that makes a keyframe stand alone. Everything that asks whether a
// frame is a keyframe or where its sets are asks this type.
// Thread-safety: plain value viewing bytes it does not own; stateless functions safe from any thread.
#include "util/ByteOrder.hpp"

#include <optional>

namespace tevorin::net {

// Parameter sets found in a frame or remembered from an earlier one.
struct ParameterSets {
    std::optional<util::Bytes> sps;
    std::optional<util::Bytes> pps;
    bool operator==(const ParameterSets&) const = default;
};

struct FzhvView {
    static constexpr util::Magic magic = util::makeMagic("FZHV");
    static constexpr std::size_t headerSize = 9; // magic, key byte, two 16-bit set lengths

    bool isKeyframe = false;
    // Empty when the header leaves a set out, or its length runs past the end (then the cursor
    // stays put and the bytes belong to the access unit).
    util::ByteView sps;
    util::ByteView pps;
    util::ByteView avcc;                  // the access unit after the header's sets; empty when nothing follows
    bool headerLacksParameterSet = false; // a set length of zero: a keyframe may need completing

    // Nothing unless the magic and a whole header with at least one byte after it are there.
    static std::optional<FzhvView> parse(util::ByteView packet);
    // The magic and the key byte: all the sending side reads of a frame.
    static bool isFzhv(util::ByteView packet);
    static bool isKeyframePacket(util::ByteView packet);

    // The header's sets, and for any the header lacks, the first one among the access unit's
    // 4-byte length-prefixed NAL units.
    ParameterSets parameterSets() const;
};

// A keyframe whose header lacks a set, rebuilt with both of `sets` in its header and the same
// access unit. Nothing when the frame needs no completing, a set is still unknown, or one is too
// long for the header.
std::optional<util::Bytes> completeParameterSets(const FzhvView& frame, const ParameterSets& sets);

} // namespace tevorin::net
