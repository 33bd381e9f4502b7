/*
 * Tests parseFZHVMetadata on packed H.264 frames. frame builds each input through packH264Frame,
 * placing the parameter sets in the header only when they are given. The table compares the whole
 * parsed record, which holds two leading flags, the SPS, the PPS, the payload and a trailing flag.
 * The last test rebuilds a keyframe with buildFZHVFrame and parses it back.
 */
#include "relay/FZHVMetadata.hpp"

#include "net/StreamPackets.hpp"

#include <gtest/gtest.h>

namespace tevorin::relay {
namespace {

using util::Bytes;

// Each set begins with its H.264 NAL header byte, 0x67 for SPS and 0x68 for PPS. kSlice is a
// 4-byte big-endian length of 2 followed by a 0x65 slice unit.
const Bytes kSPS{0x67, 1, 2}, kPPS{0x68, 3};
const Bytes kSlice{0, 0, 0, 2, 0x65, 9};
// The access unit with both sets as NAL units ahead of the slice.
const Bytes kUnitsWithSets{0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3, 0, 0, 0, 2, 0x65, 9};

// An optional set becomes a view only when it is given, so an absent set stays nullopt. The
// dereference assumes that packing these small inputs succeeds.
Bytes frame(bool key, const Bytes& payload, std::optional<Bytes> sps = std::nullopt,
            std::optional<Bytes> pps = std::nullopt) {
    std::optional<util::ByteView> s, p;
    if (sps) s = *sps;
    if (pps) p = *pps;
    return *net::StreamPackets::packH264Frame(payload, key, s, p);
}

struct Case {
    const char* label;
    Bytes input;
    ParsedFZHVMetadata expected;
};

class FZHVMetadataTable : public ::testing::TestWithParam<Case> {};

TEST_P(FZHVMetadataTable, Parses) {
    EXPECT_EQ(parseFZHVMetadata(GetParam().input), GetParam().expected);
}

// Cuts a frame down to size bytes. In the tooShort case, 9 bytes parse to the same record as the
// notVideo case.
Bytes truncated(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FZHVMetadataTable,
    ::testing::Values(
        Case{"notVideo", Bytes(12, 'x'), {false, true, {}, {}, {}, false}},
        Case{"tooShort", truncated(frame(true, kSlice, kSPS, kPPS), 9), {false, true, {}, {}, {}, false}},
        Case{"delta", frame(false, kSlice), {true, false, {}, {}, {}, false}},
        Case{"keyWithSetsInHeader", frame(true, kSlice, kSPS, kPPS), {true, true, kSPS, kPPS, kSlice, false}},
        Case{"keyWithSetsInPayload", frame(true, kUnitsWithSets), {true, true, kSPS, kPPS, kUnitsWithSets, true}},
        Case{"keyMissingPPS", frame(true, kSlice, kSPS), {true, true, kSPS, {}, kSlice, true}},
        // A header length past the end reads as absent and leaves the cursor in place.
        Case{"setRunningPastTheEnd",
             [] {
                 auto bytes = frame(true, kSlice);
                 bytes[5] = 0x7F;
                 bytes[7] = 0x7F;
                 return bytes;
             }(),
             {true, true, {}, {}, kSlice, false}},
        Case{"unitRunningPastTheEnd",
             frame(true, Bytes{0, 0, 0, 9, 0x67, 1}),
             {true, true, {}, {}, Bytes{0, 0, 0, 9, 0x67, 1}, true}}),
    [](const auto& info) { return std::string(info.param.label); });

// The units passed in already hold both sets, and the rebuilt frame also carries them in its
// header. The parse therefore reports both sets with the payload unchanged.
TEST(FZHVFrame, RebuiltKeyframeCarriesBothSetsInItsHeader) {
    const auto rebuilt = buildFZHVFrame(kSPS, kPPS, kUnitsWithSets);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(parseFZHVMetadata(*rebuilt), (ParsedFZHVMetadata{true, true, kSPS, kPPS, kUnitsWithSets, false}));
}

} // namespace
} // namespace tevorin::relay
