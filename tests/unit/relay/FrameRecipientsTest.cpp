/*
 * Tests which downstream students receive a frame. receivesFrame decides for a single entry from
 * its handshake state, its tier and whether it waits for a keyframe. takeFrameRecipients applies
 * that choice across a map of students and clears the wait of each student that takes a keyframe,
 * so later inter frames reach it.
 */
#include "relay/FrameRecipients.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tevorin::relay {
namespace {

using protocol::StreamTier;

struct Case {
    const char* label;
    bool registered;
    StreamTier studentTier;
    bool awaitsKeyframe;
    FrameRoute frame;
    bool receives;
};

// Builds a peer entry from a table row: registered, studentTier and awaitsKeyframe map one to one
// onto handshakeCompleted, tier and needsIDR.
DownstreamPeerEntry student(const Case& c) {
    DownstreamPeerEntry entry;
    entry.handshakeCompleted = c.registered;
    entry.tier = c.studentTier;
    entry.needsIDR = c.awaitsKeyframe;
    return entry;
}

class FrameRecipientTable : public ::testing::TestWithParam<Case> {};

TEST_P(FrameRecipientTable, Chooses) {
    EXPECT_EQ(receivesFrame(student(GetParam()), GetParam().frame), GetParam().receives);
}

constexpr auto primary = StreamTier::primary;
constexpr auto secondary = StreamTier::secondary;

// The rows show these rules. An entry whose handshake is not complete never receives. A tiered
// frame goes only to students of that tier. A waiting student takes only keyframes. An untiered
// frame ignores the student's tier.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameRecipientTable,
    ::testing::Values(Case{"untieredInterToAWholePicture", true, secondary, false, {std::nullopt, false}, true},
                      Case{"untieredInterWaitsForAKeyframe", true, primary, true, {std::nullopt, false}, false},
                      Case{"untieredKeyframeEndsTheWait", true, secondary, true, {std::nullopt, true}, true},
                      Case{"tieredInterOnItsTier", true, secondary, false, {secondary, false}, true},
                      Case{"tieredKeyframeOnItsTier", true, primary, true, {primary, true}, true},
                      Case{"tieredInterWaitsForAKeyframe", true, primary, true, {primary, false}, false},
                      Case{"otherTierNotEvenAKeyframe", true, primary, true, {secondary, true}, false},
                      Case{"otherTierInter", true, secondary, false, {primary, false}, false},
                      Case{"notRegisteredNotEvenAKeyframe", false, primary, false, {std::nullopt, true}, false},
                      Case{"notRegisteredTiered", false, primary, false, {primary, true}, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Student 1 is primary and student 2 is secondary, and both start out waiting for a keyframe.
TEST(FrameRecipientsTest, AKeyframeEndsTheWaitOfItsRecipientsOnly) {
    std::map<int, DownstreamPeerEntry> students;
    students[1].tier = primary;
    students[1].needsIDR = true;
    students[2].tier = secondary;
    students[2].needsIDR = true;
    // An inter frame skips a waiting student and leaves its flag set.
    EXPECT_EQ(takeFrameRecipients(students, FrameRoute{primary, false}).size(), 0u);
    EXPECT_TRUE(students[1].needsIDR);
    EXPECT_EQ(takeFrameRecipients(students, FrameRoute{primary, true}).size(), 1u);
    EXPECT_FALSE(students[1].needsIDR);
    EXPECT_TRUE(students[2].needsIDR);
    // Student 2 never got a secondary keyframe, so this untiered inter frame reaches student 1
    // alone.
    EXPECT_EQ(takeFrameRecipients(students, FrameRoute{std::nullopt, false}).size(), 1u);
}

} // namespace
} // namespace tevorin::relay
