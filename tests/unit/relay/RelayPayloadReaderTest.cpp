/*
 * Table-driven checks of how the register and degrade payload readers turn optional text into an
 * optional payload; a parameterized test compares each decode result with the expected one. The
 * register reader takes a JSON object or a bare role word in any case, and a bare word takes its
 * identity from the two fallback arguments. The degrade reader takes an object or a bare tier word
 * or digit. Absent, blank or unrecognised text yields no payload.
 */
#include "relay/RelayDegradePayload.hpp"
#include "relay/RelayRegisterPayload.hpp"

#include <gtest/gtest.h>

namespace tevorin::relay {
namespace {

using protocol::PeerNodeRole;
using protocol::StreamTier;

// One input and the payload decode must return; name becomes the generated test name, and an empty
// expected means the text is refused.
struct RegisterCase {
    const char* name;
    std::optional<std::string> text;
    std::optional<RelayRegisterPayload> expected;
};

class RelayRegisterReaderTest : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RelayRegisterReaderTest, ReadsObjectsAndRoleWords) {
    // Every case passes the same fallback ID and name, so a bare role word must come back carrying
    // exactly these two.
    EXPECT_EQ(RelayRegisterPayload::decode(GetParam().text, "fallback-id", "Fallback"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RelayRegisterReaderTest,
    ::testing::Values(RegisterCase{"Absent", std::nullopt, std::nullopt}, RegisterCase{"Blank", "\n\t ", std::nullopt},
                      RegisterCase{"RoleWordUsesFallbacks", "relay",
                                   RelayRegisterPayload{PeerNodeRole::relay, "fallback-id", "Fallback", {}, {}, {}}},
                      RegisterCase{"RoleWordAnyCase", " Teacher\n",
                                   RelayRegisterPayload{PeerNodeRole::teacher, "fallback-id", "Fallback", {}, {}, {}}},
                      RegisterCase{"ObjectKeepsItsIdentity", R"(
            {"role":"relay","nodeID":"r9","nodeName":"R9","listenPort":4478} )",
                                   RelayRegisterPayload{PeerNodeRole::relay, "r9", "R9", 4478, {}, {}}},
                      RegisterCase{"ObjectWithoutNameIsNone", R"({"role":"relay","nodeID":"r9"})", std::nullopt},
                      RegisterCase{"Audio", "audio", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Same shape for the degrade reader, which takes no fallbacks.
struct DegradeCase {
    const char* name;
    std::optional<std::string> text;
    std::optional<RelayDegradePayload> expected;
};

class RelayDegradeReaderTest : public ::testing::TestWithParam<DegradeCase> {};

TEST_P(RelayDegradeReaderTest, ReadsObjectsAndTierWords) {
    EXPECT_EQ(RelayDegradePayload::decode(GetParam().text), GetParam().expected);
}

// Bare digits map 0 to primary and 1 to secondary, and 2 is refused. Inside an object the tier
// must be a number: the word form is refused there, though it is accepted bare.
INSTANTIATE_TEST_SUITE_P(
    Texts, RelayDegradeReaderTest,
    ::testing::Values(DegradeCase{"Absent", std::nullopt, std::nullopt}, DegradeCase{"Blank", "  ", std::nullopt},
                      DegradeCase{"ObjectForEveryone", R"({"targetTier":1})",
                                  RelayDegradePayload{StreamTier::secondary, {}, {}}},
                      DegradeCase{"ObjectForOne", R"({"targetTier":0,"targetPeerID":"s1","reason":"recovered"})",
                                  RelayDegradePayload{StreamTier::primary, "s1", "recovered"}},
                      DegradeCase{"ObjectWithTextTier", R"({"targetTier":"secondary"})", std::nullopt},
                      DegradeCase{"BareWord", " Secondary\n", RelayDegradePayload{StreamTier::secondary, {}, {}}},
                      DegradeCase{"BareDigit", "0", RelayDegradePayload{StreamTier::primary, {}, {}}},
                      DegradeCase{"BareTwo", "2", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tevorin::relay
