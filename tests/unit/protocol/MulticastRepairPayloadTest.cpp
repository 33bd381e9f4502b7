/*
 * Checks the JSON form of a multicast repair request. encode writes the id and then the chunk
 * list, and decode reads that text back into an equal value. A missing chunk list and an empty one
 * both decode to an empty list, and any other shape decodes to nullopt.
 */
#include "protocol/MulticastRepairPayload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tevorin::protocol {
namespace {

TEST(MulticastRepairPayloadTest, RequestsReadBackAndTheWholeMessageIsAnEmptyList) {
    // 4294967295 is the largest 32-bit unsigned id and 65535 the largest accepted chunk, so this
    // round trip covers both upper bounds.
    const MulticastRepairPayload some{4294967295u, {0, 7, 65535}};
    EXPECT_EQ(some.encode(), R"({"id":4294967295,"chunks":[0,7,65535]})");
    EXPECT_EQ(MulticastRepairPayload::decode(some.encode()), some);
    EXPECT_EQ(MulticastRepairPayload::decode(R"({"id":12})"), (MulticastRepairPayload{12, {}}));
    EXPECT_EQ(MulticastRepairPayload::decode(R"({"id":12,"chunks":[]})"), (MulticastRepairPayload{12, {}}));
}

TEST(MulticastRepairPayloadTest, AnythingElseIsRefused) {
    // The loop appends 0 through 256, which is 257 distinct in-range chunks, so only the length of
    // the list can cause this refusal.
    std::string tooMany = R"({"id":1,"chunks":[)";
    for (int i = 0; i <= 256; ++i)
        tooMany += (i ? "," : "") + std::to_string(i);
    tooMany += "]}";
    // Each text breaks one rule: empty input, an array, a missing id, a negative, oversized or
    // quoted id, a chunk above 65535, a duplicate chunk, chunks that are not a list, or a
    // fractional chunk.
    for (const std::string& text :
         {std::string(""), std::string("[]"), std::string(R"({"chunks":[1]})"), std::string(R"({"id":-1})"),
          std::string(R"({"id":4294967296})"), std::string(R"({"id":"1"})"),
          std::string(R"({"id":1,"chunks":[65536]})"), std::string(R"({"id":1,"chunks":[1,1]})"),
          std::string(R"({"id":1,"chunks":3})"), std::string(R"({"id":1,"chunks":[1.5]})"), tooMany})
        EXPECT_EQ(MulticastRepairPayload::decode(text), std::nullopt) << text;
}

} // namespace
} // namespace tevorin::protocol
