/*
 * Table-driven tests cover three parts of the frame code. FzhvView reads an FZHV frame into views
 * of its header parameter sets and its length-prefixed access unit. completeParameterSets rebuilds
 * a keyframe with both sets in its header, and Fzt2View reads the FZT2 relay header. Each parser
 * case also runs isFzhv and isKeyframePacket, which look only at the magic and key byte. Views
 * point into the input, so results are copied into owned bytes before they are compared.
 */
#include "net/FzhvView.hpp"
#include "net/Fzt2View.hpp"
#include "net/RelayFramePacket.hpp"
#include "net/StreamPackets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tevorin::net {
namespace {

using util::Bytes;
using util::ByteView;

const Bytes kSPS{0x67, 1, 2}, kPPS{0x68, 3};
// Each NAL unit here has a 4-byte big-endian length prefix; this one is 2 bytes long and starts
// with the slice type byte 0x65.
const Bytes kSlice{0, 0, 0, 2, 0x65, 9};
// The access unit with both sets as NAL units ahead of the slice.
const Bytes kUnitsWithSets{0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3, 0, 0, 0, 2, 0x65, 9};

Bytes frame(bool key, const Bytes& payload, std::optional<Bytes> sps = std::nullopt,
            std::optional<Bytes> pps = std::nullopt) {
    // The views point into this call's own sps and pps copies, which live until packH264Frame
    // returns.
    std::optional<ByteView> s, p;
    if (sps) s = *sps;
    if (pps) p = *pps;
    return *StreamPackets::packH264Frame(payload, key, s, p);
}

Bytes truncated(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

Bytes withByte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// Parsed views borrow the input buffer, and copying lets FzhvSeen own its bytes and compare with
// ==.
Bytes copyOf(ByteView view) {
    return Bytes(view.begin(), view.end());
}

// What a parsed frame shows, in owned bytes so a table can hold it.
struct FzhvSeen {
    bool isKeyframe = false;
    Bytes sps, pps, avcc;
    bool headerLacksParameterSet = false;
    ParameterSets sets; // parameterSets(): the header's, else the access unit's
    bool operator==(const FzhvSeen&) const = default;
};

struct FzhvViewCase {
    const char* label;
    Bytes input;
    std::optional<FzhvSeen> expected;
    bool isFzhv; // the sending side's reading: magic and key byte only
    bool isKeyframePacket;
};

class FzhvViewTable : public ::testing::TestWithParam<FzhvViewCase> {};

TEST_P(FzhvViewTable, ParsesOrRefuses) {
    const auto& c = GetParam();
    const auto view = FzhvView::parse(c.input);
    // The quick checks run on every input, including inputs that parse refuses.
    EXPECT_EQ(FzhvView::isFzhv(c.input), c.isFzhv);
    EXPECT_EQ(FzhvView::isKeyframePacket(c.input), c.isKeyframePacket);
    ASSERT_EQ(view.has_value(), c.expected.has_value());
    if (!view) return;
    EXPECT_EQ((FzhvSeen{view->isKeyframe, copyOf(view->sps), copyOf(view->pps), copyOf(view->avcc),
                        view->headerLacksParameterSet, view->parameterSets()}),
              *c.expected);
}

// In these rows parse needs 10 bytes, the 9-byte header plus one access-unit byte. isFzhv and
// isKeyframePacket need just the magic and key byte, and only key byte 1 counts as key.
// headerLacksParameterSet is true in exactly the rows where a declared length is zero, delta
// frames included, while overrunning lengths leave it false. parameterSets() falls back to sets
// found in the access unit. A unit whose length prefix overruns stays in avcc but yields no sets.
INSTANTIATE_TEST_SUITE_P(
    Frames, FzhvViewTable,
    ::testing::Values(FzhvViewCase{"garbage", Bytes(12, 'x'), std::nullopt, false, false},
                      FzhvViewCase{"empty", Bytes{}, std::nullopt, false, false},
                      FzhvViewCase{"magicOnly", Bytes{'F', 'Z', 'H', 'V'}, std::nullopt, false, false},
                      // Five bytes are enough to send it as a keyframe, not to read it as a frame.
                      FzhvViewCase{"keyByteOnly", Bytes{'F', 'Z', 'H', 'V', 1}, std::nullopt, true, true},
                      FzhvViewCase{"headerOnly", truncated(frame(true, kSlice), 9), std::nullopt, true, true},
                      FzhvViewCase{"oneByteAccessUnit", truncated(frame(true, kSlice), 10),
                                   FzhvSeen{true, {}, {}, {0}, true, {}}, true, true},
                      FzhvViewCase{"delta", frame(false, kSlice), FzhvSeen{false, {}, {}, kSlice, true, {}}, true,
                                   false},
                      FzhvViewCase{"keyByteTwoIsNotKey", withByte(frame(true, kSlice), 4, 2),
                                   FzhvSeen{false, {}, {}, kSlice, true, {}}, true, false},
                      FzhvViewCase{"keyWithSetsInHeader", frame(true, kSlice, kSPS, kPPS),
                                   FzhvSeen{true, kSPS, kPPS, kSlice, false, {kSPS, kPPS}}, true, true},
                      FzhvViewCase{"keyWithSetsInAccessUnit", frame(true, kUnitsWithSets),
                                   FzhvSeen{true, {}, {}, kUnitsWithSets, true, {kSPS, kPPS}}, true, true},
                      FzhvViewCase{"keyMissingPPS", frame(true, kSlice, kSPS),
                                   FzhvSeen{true, kSPS, {}, kSlice, true, {kSPS, {}}}, true, true},
                      // A header length past the end reads as absent and leaves the cursor in place.
                      FzhvViewCase{"setRunningPastTheEnd", withByte(withByte(frame(true, kSlice), 5, 0x7F), 7, 0x7F),
                                   FzhvSeen{true, {}, {}, kSlice, false, {}}, true, true},
                      // A set that takes every byte leaves an empty access unit.
                      FzhvViewCase{"setsTakeEverything", frame(true, Bytes{}, kSPS),
                                   FzhvSeen{true, kSPS, {}, {}, true, {kSPS, {}}}, true, true},
                      FzhvViewCase{"unitRunningPastTheEnd", frame(true, Bytes{0, 0, 0, 9, 0x67, 1}),
                                   FzhvSeen{true, {}, {}, Bytes{0, 0, 0, 9, 0x67, 1}, true, {}}, true, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Holds the input frame, the sets known from elsewhere, and the rebuilt frame expected, or nullopt
// when no rebuild should happen.
struct CompletionCase {
    const char* label;
    Bytes input;
    ParameterSets known;
    std::optional<Bytes> expected;
};

class CompletionTable : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionTable, RebuildsOnlyAKeyframeThatLacksASet) {
    const auto& c = GetParam();
    const auto view = FzhvView::parse(c.input);
    ASSERT_TRUE(view);
    EXPECT_EQ(completeParameterSets(*view, c.known), c.expected);
}

// In these rows a rebuild happens only for a keyframe that lacks a header set, has a non-empty
// access unit, and can take both known sets, each non-empty and at most 65535 bytes. The access
// unit is copied unchanged, so sets already inside it stay there too.
INSTANTIATE_TEST_SUITE_P(
    Keyframes, CompletionTable,
    ::testing::Values(
        CompletionCase{
            "setsInAccessUnit", frame(true, kUnitsWithSets), {kSPS, kPPS}, frame(true, kUnitsWithSets, kSPS, kPPS)},
        CompletionCase{"missingPPS", frame(true, kSlice, kSPS), {kSPS, kPPS}, frame(true, kSlice, kSPS, kPPS)},
        CompletionCase{"alreadyComplete", frame(true, kSlice, kSPS, kPPS), {kSPS, kPPS}, std::nullopt},
        CompletionCase{"delta", frame(false, kSlice), {kSPS, kPPS}, std::nullopt},
        CompletionCase{"aSetStillUnknown", frame(true, kSlice), {kSPS, {}}, std::nullopt},
        CompletionCase{"noAccessUnit", frame(true, Bytes{}, kSPS), {kSPS, kPPS}, std::nullopt},
        CompletionCase{"setTooLongForTheHeader", frame(true, kSlice), {Bytes(65536, 0x67), kPPS}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FzhvCompletion, CompletedKeyframeReadsBackWithBothSetsInItsHeader) {
    const Bytes original = frame(true, kUnitsWithSets);
    const auto view = FzhvView::parse(original);
    ASSERT_TRUE(view);
    // Completing with the frame's own access-unit sets puts copies of them into the header.
    const auto rebuilt = completeParameterSets(*view, view->parameterSets());
    ASSERT_TRUE(rebuilt);
    const auto again = FzhvView::parse(*rebuilt);
    ASSERT_TRUE(again);
    // After the rebuild the header no longer lacks a set, and the access unit still holds all
    // three original units.
    EXPECT_EQ((FzhvSeen{again->isKeyframe, copyOf(again->sps), copyOf(again->pps), copyOf(again->avcc),
                        again->headerLacksParameterSet, again->parameterSets()}),
              (FzhvSeen{true, kSPS, kPPS, kUnitsWithSets, false, {kSPS, kPPS}}));
}

struct Fzt2Case {
    const char* label;
    Bytes input;
    bool valid;
    protocol::StreamTier tier;
    Bytes inner;
};

class Fzt2ViewTable : public ::testing::TestWithParam<Fzt2Case> {};

TEST_P(Fzt2ViewTable, ParsesOrRefuses) {
    const auto& c = GetParam();
    const auto view = Fzt2View::parse(c.input);
    ASSERT_EQ(view.has_value(), c.valid);
    if (!view) return;
    EXPECT_EQ(view->tier, c.tier);
    // Every row that parses was built by tiered with this same sequence and timestamp.
    EXPECT_EQ(view->seq, 0x01020304u);
    EXPECT_EQ(view->timestampUs, 0x0A0B0C0D0E0F1011u);
    EXPECT_EQ(copyOf(view->inner), c.inner);
}

const Bytes kKey = frame(true, kSlice);
// Takes the tier as a raw byte, so rows can pack tier 2, which parse must refuse.
Bytes tiered(std::uint8_t tier, const Bytes& inner) {
    return RelayFramePacket{tier, 0x01020304, 0x0A0B0C0D0E0F1011, inner}.pack();
}

// Parsing needs the magic, tier 0 or 1, and at least one inner byte past the 17-byte header. The
// inner bytes are not checked as FZHV, so {7} is accepted.
INSTANTIATE_TEST_SUITE_P(
    Frames, Fzt2ViewTable,
    ::testing::Values(Fzt2Case{"primary", tiered(0, kKey), true, protocol::StreamTier::primary, kKey},
                      Fzt2Case{"secondary", tiered(1, kKey), true, protocol::StreamTier::secondary, kKey},
                      Fzt2Case{"oneByteInner", tiered(1, Bytes{7}), true, protocol::StreamTier::secondary, {7}},
                      Fzt2Case{"headerOnly", tiered(0, Bytes{}), false, {}, {}},
                      Fzt2Case{"short", truncated(tiered(0, kKey), 16), false, {}, {}},
                      Fzt2Case{"unknownTier", tiered(2, kKey), false, {}, {}},
                      Fzt2Case{"wrongMagic", withByte(tiered(0, kKey), 3, '3'), false, {}, {}},
                      Fzt2Case{"garbage", Bytes(40, 0xFF), false, {}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace tevorin::net
