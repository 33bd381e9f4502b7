/*
 * Tests the title DisplayDescriptor shows, its JSON round trip through CommandMessage, and its
 * equality and hashing by value. It then runs a table of JSON objects through the decoder to see
 * which deviations it refuses. Each row is made by replacing one substring of a complete object,
 * so every failing row differs from a decodable one in a single key or value.
 */
#include "net/DisplayDescriptor.hpp"

#include "protocol/CommandMessage.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tevorin::net {
namespace {

using protocol::CommandMessage;

// Only the primary display gets the suffix after the resolution; a non-primary title ends at the
// closing bracket.
TEST(DisplayDescriptorTest, TitleMarksThePrimaryDisplay) {
    EXPECT_EQ((DisplayDescriptor{1, 0, "Built-in", 1440, 900, true, 2.0}).displayTitle(),
              "Built-in [1440x900] (主螢幕)");
    EXPECT_EQ((DisplayDescriptor{2, 1, "DELL U2720Q", 3840, 2160, false, 1.0}).displayTitle(),
              "DELL U2720Q [3840x2160]");
}

TEST(DisplayDescriptorTest, RoundTripsThroughJSONAndHashesByValue) {
    // The id 4294967295 is the largest uint32 value, so the round trip shows the top of the range
    // survives JSON, while the IdAboveUInt32 row shows one more is refused.
    DisplayDescriptor display{4294967295u, 1, "投影機", 1920, 1080, false, 1.5};
    auto text = CommandMessage::encodeJSONPayload(display);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(CommandMessage::decodeJSONPayload<DisplayDescriptor>(text), display);

    // Two equal values collapse to one set entry, and changing scaleFactor alone makes the copies
    // unequal.
    std::unordered_set<DisplayDescriptor> set{display, display};
    EXPECT_EQ(set.size(), 1u);
    auto other = display;
    other.scaleFactor = 2.0;
    EXPECT_NE(other, display);
}

struct DecodeCase {
    const char* name;
    std::string json;
    bool decodes;
};

class DisplayDescriptorDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DisplayDescriptorDecodeTest, RequiresEveryKeyWithItsType) {
    EXPECT_EQ(CommandMessage::decodeJSONPayload<DisplayDescriptor>(GetParam().json).has_value(), GetParam().decodes);
}

// An empty pattern keeps the complete object; otherwise only the first occurrence is replaced, and
// each pattern must occur in the object, since find would return npos and replace would throw.
std::string with(const std::string& replaced, const std::string& replacement) {
    std::string json =
        R"({"id":7,"index":0,"name":"Built-in","width":1440,"height":900,"isPrimary":true,"scaleFactor":2})";
    if (!replaced.empty()) json.replace(json.find(replaced), replaced.size(), replacement);
    return json;
}

// The decoder ignores unknown keys but wants every known key present with its JSON type: a
// nonnegative integer id within uint32, no fractional width, a boolean rather than a number, a
// string rather than null, and a number rather than text, where the integer 2 is accepted for
// scaleFactor.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DisplayDescriptorDecodeTest,
    ::testing::Values(DecodeCase{"Complete", with("", ""), true},
                      DecodeCase{"UnknownKeyIgnored", with(R"("id":7)", R"("id":7,"vendor":"x")"), true},
                      DecodeCase{"MissingId", with(R"("id":7,)", ""), false},
                      DecodeCase{"MissingScale", with(R"(,"scaleFactor":2)", ""), false},
                      DecodeCase{"NullName", with(R"("Built-in")", "null"), false},
                      DecodeCase{"IdAboveUInt32", with(R"("id":7)", R"("id":4294967296)"), false},
                      DecodeCase{"NegativeId", with(R"("id":7)", R"("id":-1)"), false},
                      DecodeCase{"FractionalWidth", with(R"("width":1440)", R"("width":1440.5)"), false},
                      DecodeCase{"PrimaryAsNumber", with(R"("isPrimary":true)", R"("isPrimary":1)"), false},
                      DecodeCase{"ScaleAsText", with(R"("scaleFactor":2)", R"("scaleFactor":"2")"), false},
                      DecodeCase{"NotAnObject", "[7]", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tevorin::net
