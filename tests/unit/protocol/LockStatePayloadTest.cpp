/*
 * Checks the lock-state payload a student reports: its compact JSON in field order, round trips,
 * the guard fields older students lack, which states count as fully in force, and how malformed or
 * oversized input is refused or trimmed.
 */
#include "protocol/LockStatePayload.hpp"

#include <gtest/gtest.h>

namespace tevorin::protocol {
namespace {

TEST(LockStatePayload, EncodesCompactJsonInItsFieldOrderAndReadsItBack) {
    // Fields in order are locked, screensCovered, screens, inputBlocked, escapeKeysOff and reason.
    // guarded is written even when false, while restarts and tamperResistant appear once guarded
    // is set.
    const LockStatePayload state{true, 2, 2, true, true, ""};
    EXPECT_EQ(state.encode(), R"({"locked":true,"screensCovered":2,"screens":2,"inputBlocked":true,)"
                              R"("escapeKeysOff":true,"reason":"","guarded":false})");
    EXPECT_EQ(LockStatePayload::decode(state.encode()), state);
    EXPECT_TRUE(state.isFullyInForce());
}

// A guarded student says how often the guard started it again; an older one says nothing of it.
TEST(LockStatePayload, CarriesTheGuardsRestartsAndReadsOlderStudents) {
    LockStatePayload guarded{true, 1, 1, true, true, ""};
    guarded.guarded = true;
    guarded.restarts = 3;
    guarded.tamperResistant = true;
    EXPECT_NE(guarded.encode().find(R"("guarded":true,"restarts":3,"tamperResistant":true})"), std::string::npos)
        << guarded.encode();
    EXPECT_EQ(LockStatePayload::decode(guarded.encode()), guarded);
    // An object without the guard keys still decodes, with guarded false.
    const auto older = LockStatePayload::decode(
        R"({"locked":true,"screensCovered":1,"screens":1,"inputBlocked":true,"escapeKeysOff":true,"reason":""})");
    ASSERT_TRUE(older);
    EXPECT_FALSE(older->guarded);
    // Restarts count only with the guard, and never below zero.
    for (const char* tail : {R"("guarded":false,"restarts":5,"tamperResistant":true})",
                             R"("guarded":true,"restarts":-1,"tamperResistant":1})"}) {
        // Both tails end with restarts 0 and tamperResistant false: the first because guarded is
        // false, the second because -1 is below zero and 1 is not a Boolean.
        const auto read = LockStatePayload::decode(
            std::string(R"({"locked":true,"screensCovered":1,"screens":1,"inputBlocked":true,"escapeKeysOff":true,)") +
            R"("reason":"",)" + tail);
        ASSERT_TRUE(read) << tail;
        EXPECT_EQ(read->restarts, 0) << tail;
        EXPECT_FALSE(read->tamperResistant) << tail;
    }
}

struct ForceCase {
    const char* name;
    LockStatePayload state;
    bool inForce;
};

class LockInForce : public ::testing::TestWithParam<ForceCase> {};

TEST_P(LockInForce, NeedsEveryPart) {
    EXPECT_EQ(GetParam().state.isFullyInForce(), GetParam().inForce);
}

// Each case breaks one part: locked, every screen covered (1 of 2 is not), input blocked, or
// escape keys off. A headless station with 0 of 0 screens is not locked and so not in force.
INSTANTIATE_TEST_SUITE_P(
    Parts, LockInForce,
    ::testing::Values(ForceCase{"all", {true, 2, 2, true, true, ""}, true},
                      ForceCase{"unlocked", {false, 0, 2, false, false, ""}, false},
                      ForceCase{"oneScreenBare", {true, 1, 2, true, true, "screens-not-covered"}, false},
                      ForceCase{"inputFree", {true, 2, 2, false, true, "grab-held-by-other-client"}, false},
                      ForceCase{"escapeKeysOn", {true, 2, 2, true, false, "escape-keys-on"}, false},
                      ForceCase{"headless", {false, 0, 0, false, false, "headless"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a station reads may come from anyone on the path: malformed states are refused whole.
TEST(LockStatePayload, RefusesMalformedStates) {
    // Refused whole are empty text, non-objects, missing fields, wrong types, a negative covered
    // count and a screen count of 1000.
    for (const char* text :
         {"", "[]", "{}", R"({"locked":true})",
          R"({"locked":"yes","screensCovered":1,"screens":1,"inputBlocked":true,"escapeKeysOff":true,"reason":""})",
          R"({"locked":true,"screensCovered":-1,"screens":1,"inputBlocked":true,"escapeKeysOff":true,"reason":""})",
          R"({"locked":true,"screensCovered":1,"screens":1000,"inputBlocked":true,"escapeKeysOff":true,"reason":""})",
          R"({"locked":true,"screensCovered":1,"screens":1,"inputBlocked":true,"escapeKeysOff":true,"reason":7})"})
        EXPECT_EQ(LockStatePayload::decode(text), std::nullopt) << text;
    const auto longReason = LockStatePayload::decode(
        R"({"locked":false,"screensCovered":0,"screens":1,"inputBlocked":false,"escapeKeysOff":false,"reason":")" +
        std::string(500, 'x') + "\"}");
    ASSERT_TRUE(longReason);
    // A 500-byte reason is cut to 64 bytes instead of refused.
    EXPECT_EQ(longReason->reason.size(), 64u);
    // Cut on a character boundary, so the state still reads back.
    std::string reason = "xx";
    for (int i = 0; i < 22; ++i)
        reason += "鎖"; // three bytes each: byte 64 falls inside one
    const auto wide = LockStatePayload::decode(
        R"({"locked":false,"screensCovered":0,"screens":1,"inputBlocked":false,"escapeKeysOff":false,"reason":")" +
        reason + "\"}");
    ASSERT_TRUE(wide);
    // Two bytes plus 22 three-byte characters make 68 bytes. 2 + 20 × 3 = 62, and the next
    // character would end at 65, past the 64-byte limit, so the cut stops at 62.
    EXPECT_EQ(wide->reason.size(), 62u);
    EXPECT_EQ(LockStatePayload::decode(wide->encode()), wide);
}

} // namespace
} // namespace tevorin::protocol
