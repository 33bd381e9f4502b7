/*
 * Tests the conversions of peer node roles and stream tiers. Roles map to and from their raw
 * strings by exact match only. Tiers have integer raw values and text labels, and they also have a
 * lenient text reader that trims whitespace and ignores case. Every lookup returns an empty
 * optional on unknown input rather than a default value.
 */
#include "protocol/PeerNodeRole.hpp"
#include "protocol/StreamTier.hpp"

#include <gtest/gtest.h>

namespace tevorin::protocol {
namespace {

TEST(PeerNodeRoleTest, RawValuesRoundTripInOrder) {
    const std::string_view expected[] = {"teacher", "relay", "student"};
    // kAllPeerNodeRoles is indexed in step with expected, so the loop also checks the order of the
    // list, not just each mapping.
    for (std::size_t i = 0; i < kAllPeerNodeRoles.size(); ++i) {
        EXPECT_EQ(rawValue(kAllPeerNodeRoles[i]), expected[i]);
        EXPECT_EQ(peerNodeRoleFromRawValue(expected[i]), kAllPeerNodeRoles[i]);
    }
}

TEST(PeerNodeRoleTest, RawValueMatchIsCaseSensitiveAndUntrimmed) {
    // Leading whitespace, a change of case, an unknown name and empty text each fail, unlike the
    // lenient tier reader further down.
    for (std::string_view text : {"Teacher", "RELAY", " student", "audio", ""}) {
        EXPECT_FALSE(peerNodeRoleFromRawValue(text).has_value()) << text;
    }
}

TEST(StreamTierTest, RawValuesAndLabels) {
    // Pinning the count at two ties this test to the out-of-range checks for 2 and 255 below.
    EXPECT_EQ(kAllStreamTiers.size(), 2u);
    EXPECT_EQ(rawValue(StreamTier::primary), 0);
    EXPECT_EQ(rawValue(StreamTier::secondary), 1);
    EXPECT_EQ(label(StreamTier::primary), "primary");
    EXPECT_EQ(label(StreamTier::secondary), "secondary");
    EXPECT_EQ(streamTierFromRawValue(0), StreamTier::primary);
    EXPECT_EQ(streamTierFromRawValue(1), StreamTier::secondary);
    EXPECT_FALSE(streamTierFromRawValue(2).has_value());
    EXPECT_FALSE(streamTierFromRawValue(255).has_value());
}

struct FlexibleCase {
    std::string_view text;
    std::optional<StreamTier> expected;
};

class StreamTierFlexibleTest : public ::testing::TestWithParam<FlexibleCase> {};

TEST_P(StreamTierFlexibleTest, Reads) {
    EXPECT_EQ(streamTierFromFlexibleString(GetParam().text), GetParam().expected) << GetParam().text;
}

// After trimming, the reader accepts a label in any case, or the digit 0 or 1. It rejects inner
// spaces, a leading zero as in 01, the value 2 and empty text.
INSTANTIATE_TEST_SUITE_P(Texts, StreamTierFlexibleTest,
                         ::testing::Values(FlexibleCase{" Secondary\n", StreamTier::secondary},
                                           FlexibleCase{"PRIMARY", StreamTier::primary},
                                           FlexibleCase{"\t0 ", StreamTier::primary},
                                           FlexibleCase{"1", StreamTier::secondary}, FlexibleCase{"2", std::nullopt},
                                           FlexibleCase{"", std::nullopt}, FlexibleCase{"second ary", std::nullopt},
                                           FlexibleCase{"01", std::nullopt}));

} // namespace
} // namespace tevorin::protocol
