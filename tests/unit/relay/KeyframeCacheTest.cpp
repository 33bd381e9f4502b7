/*
 * Tests the relay's per-tier keyframe cache. store keeps the newest keyframe message for each
 * tier. startingKeyframe lets the secondary tier start from the primary keyframe when it has none
 * of its own. completeSets fills the parameter sets a keyframe lacks from the last ones seen on
 * the same tier and remembers any set the keyframe brings. clear drops both kinds of state.
 */
#include "relay/KeyframeCache.hpp"

#include <gtest/gtest.h>

namespace tevorin::relay {
namespace {

using net::ParameterSets;
using protocol::StreamTier;
using util::Bytes;

// Wraps one marker byte in a shared immutable buffer, so the EXPECT_EQ checks on these pointers
// compare identity, not content.
KeyframeCache::Message message(std::uint8_t marker) {
    return std::make_shared<const util::Bytes>(Bytes{marker});
}

const Bytes kSPS{0x67, 1}, kPPS{0x68, 2}, kNewSPS{0x67, 9};

TEST(KeyframeCacheTest, LighterTierStartsFromTheFullOneButNotTheReverse) {
    KeyframeCache cache;
    // An empty cache answers nullptr.
    EXPECT_EQ(cache.startingKeyframe(StreamTier::primary), nullptr);
    const auto primary = message(1);
    cache.store(StreamTier::primary, primary);
    // The secondary tier falls back to the primary keyframe, yet keyframeOf and has report only
    // what was stored for the secondary tier itself.
    EXPECT_EQ(cache.startingKeyframe(StreamTier::secondary), primary);
    EXPECT_EQ(cache.keyframeOf(StreamTier::secondary), nullptr);
    EXPECT_FALSE(cache.has(StreamTier::secondary));

    const auto secondary = message(2);
    cache.store(StreamTier::secondary, secondary);
    EXPECT_EQ(cache.startingKeyframe(StreamTier::secondary), secondary);
    // The fallback runs one way only: the primary tier never starts from the secondary keyframe.
    EXPECT_EQ(cache.startingKeyframe(StreamTier::primary), primary);
    EXPECT_EQ(cache.size(), 2);

    cache.store(StreamTier::primary, message(3)); // the newest keyframe replaces the older one
    EXPECT_EQ(*cache.keyframeOf(StreamTier::primary), Bytes{3});
    EXPECT_EQ(cache.size(), 2);
}

TEST(KeyframeCacheTest, SetsAKeyframeLacksComeFromTheLastOneOfItsTierOnly) {
    KeyframeCache cache;
    // With nothing remembered, empty sets pass through unchanged. A keyframe carrying both sets
    // has them stored.
    EXPECT_EQ(cache.completeSets(StreamTier::primary, {}), ParameterSets{});
    EXPECT_EQ(cache.completeSets(StreamTier::primary, {kSPS, kPPS}), (ParameterSets{kSPS, kPPS}));
    EXPECT_EQ(cache.completeSets(StreamTier::primary, {}), (ParameterSets{kSPS, kPPS}));
    // Sets remembered on the primary tier are not lent to the secondary tier.
    EXPECT_EQ(cache.completeSets(StreamTier::secondary, {}), ParameterSets{});
    // A keyframe's own set wins and becomes the one remembered; the one it lacks still completes it.
    EXPECT_EQ(cache.completeSets(StreamTier::primary, {kNewSPS, {}}), (ParameterSets{kNewSPS, kPPS}));
    EXPECT_EQ(cache.completeSets(StreamTier::primary, {}), (ParameterSets{kNewSPS, kPPS}));
}

TEST(KeyframeCacheTest, ClearForgetsKeyframesAndSets) {
    KeyframeCache cache;
    cache.store(StreamTier::primary, message(1));
    cache.completeSets(StreamTier::primary, {kSPS, kPPS});
    cache.clear();
    EXPECT_EQ(cache.size(), 0);
    EXPECT_EQ(cache.startingKeyframe(StreamTier::secondary), nullptr);
    EXPECT_EQ(cache.completeSets(StreamTier::primary, {}), ParameterSets{});
}

} // namespace
} // namespace tevorin::relay
