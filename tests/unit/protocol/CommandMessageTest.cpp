/*
 * Checks the JSON wire form of command messages. decode accepts only a strict object with a known
 * type name, text sender fields and a finite numeric timestamp; it ignores unknown keys and
 * rejects malformed or invalid UTF-8 input. Encoding writes compact JSON without absent keys and
 * refuses what a peer could not read. Signing at construction, the greeting builders and typed
 * payload decoding are covered too. Decoding goes through an auth, and the parse tests use one
 * without a PIN so that only parsing decides.
 */
#include "protocol/CommandMessage.hpp"

#include "AuthHarness.hpp"
#include "relay/RelayDegradePayload.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace tevorin::protocol {
namespace {

using testing::AuthHarness;
using testing::kReferenceTimestamp;

struct ParseCase {
    const char* name;
    std::string json;
    bool decodes;
};

class CommandMessageParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandMessageParseTest, AcceptsOnlyTheJSONForm) {
    AuthHarness h;
    EXPECT_EQ(CommandMessage::decode(GetParam().json, h.auth).has_value(), GetParam().decodes) << GetParam().json;
}

// The macro fixes type and sender fields and closes the object; rest must begin with a comma.
#define MSG(rest) std::string(R"({"type":"lock","senderID":"t1","senderName":"T")") + rest + "}"

// Integer, negative and 2^64-1 timestamps read as numbers, but 1e400 overflows a double to
// infinity and is refused. null and missing optionals both count as absent.
INSTANTIATE_TEST_SUITE_P(
    Inputs, CommandMessageParseTest,
    ::testing::Values(
        ParseCase{"Minimal", MSG(R"(,"timestamp":787000000.5)"), true},
        ParseCase{"IntegerTimestamp", MSG(R"(,"timestamp":787000000)"), true},
        ParseCase{"NegativeTimestamp", MSG(R"(,"timestamp":-1e9)"), true},
        ParseCase{"HugeIntegerTimestamp", MSG(R"(,"timestamp":18446744073709551615)"), true},
        ParseCase{"NullOptionals", MSG(R"(,"timestamp":1,"payload":null,"authTag":null)"), true},
        ParseCase{"UnknownKeysIgnored", MSG(R"(,"timestamp":1,"extra":{"a":[1,2]},"v":2)"), true},
        ParseCase{"TimestampAsDateString", MSG(R"(,"timestamp":"2025-12-09T19:06:40Z")"), false},
        ParseCase{"TimestampOverflowsToInfinity", MSG(R"(,"timestamp":1e400)"), false},
        ParseCase{"TimestampNull", MSG(R"(,"timestamp":null)"), false}, ParseCase{"TimestampMissing", MSG(""), false},
        ParseCase{"PayloadNotText", MSG(R"(,"timestamp":1,"payload":42)"), false},
        ParseCase{"TagNotText", MSG(R"(,"timestamp":1,"authTag":true)"), false},
        ParseCase{"WireNameOtherCase", R"({"type":"Lock","senderID":"t1","senderName":"T","timestamp":1})", false},
        ParseCase{"UnknownWireName", R"({"type":"reboot","senderID":"t1","senderName":"T","timestamp":1})", false},
        ParseCase{"TypeNotText", R"({"type":2,"senderID":"t1","senderName":"T","timestamp":1})", false},
        ParseCase{"SenderNameMissing", R"({"type":"lock","senderID":"t1","timestamp":1})", false},
        ParseCase{"SenderIDNull", R"({"type":"lock","senderID":null,"senderName":"T","timestamp":1})", false},
        ParseCase{"NotAnObject", R"([{"type":"lock"}])", false},
        ParseCase{"Truncated", R"({"type":"lock","senderID":"t1","senderName":"T","timestamp":1)", false},
        ParseCase{"TrailingBytes", MSG(R"(,"timestamp":1)") + "x", false},
        ParseCase{"InvalidUtf8", "{\"type\":\"lock\",\"senderID\":\"\xFF\",\"senderName\":\"T\",\"timestamp\":1}",
                  false},
        ParseCase{"LoneSurrogateEscape", MSG(R"(,"timestamp":1,"payload":"\ud800")"), false},
        ParseCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

#undef MSG

TEST(CommandMessageTest, DecodesFieldsAndReencodesWithoutAbsentKeys) {
    AuthHarness h;
    // Key order in the input is free, and a null payload reads as absent.
    auto message = CommandMessage::decode(
        R"({"senderName":"老師","timestamp":787000000.25,"type":"launchApp","senderID":"t1","payload":null})", h.auth);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->type(), CommandType::launchApp);
    EXPECT_EQ(message->senderID(), "t1");
    EXPECT_EQ(message->senderName(), "老師");
    EXPECT_EQ(message->payload(), std::nullopt);
    EXPECT_EQ(message->authTag(), std::nullopt);
    EXPECT_DOUBLE_EQ(message->timestamp(), 787000000.25);

    auto bytes = message->encoded();
    ASSERT_TRUE(bytes.has_value());
    auto object = boost::json::parse(*bytes).as_object();
    // Once payload and authTag are absent, only type, senderID, senderName and timestamp remain.
    EXPECT_EQ(object.size(), 4u);
    EXPECT_FALSE(object.contains("payload"));
    EXPECT_FALSE(object.contains("authTag"));
    EXPECT_EQ(bytes->find(' '), std::string::npos); // compact
    // The re-encoded bytes decode to a message equal to the first.
    EXPECT_EQ(CommandMessage::decode(*bytes, h.auth), message);
}

TEST(CommandMessageTest, EncodingRefusesWhatPeersCannotRead) {
    // A lone 0xC3 lead byte is not valid UTF-8, and an infinite timestamp has no JSON number, so
    // encoded gives nullopt for both.
    EXPECT_FALSE(CommandMessage::fromFields(CommandType::ping, "t", "bad \xC3", std::nullopt, 1, std::nullopt)
                     .encoded()
                     .has_value());
    EXPECT_FALSE(CommandMessage::fromFields(CommandType::ping, "t", "T", std::nullopt,
                                            std::numeric_limits<double>::infinity(), std::nullopt)
                     .encoded()
                     .has_value());
}

TEST(CommandMessageTest, ConstructionSignsOnlyWhenAPINIsConfigured) {
    AuthHarness open;
    CommandMessage unsignedMessage(open.auth, CommandType::lock, "teacher-1", "Mr. Chen");
    // Without a PIN the constructor adds no tag but still stamps the auth's current time.
    EXPECT_EQ(unsignedMessage.authTag(), std::nullopt);
    EXPECT_DOUBLE_EQ(unsignedMessage.timestamp(), kReferenceTimestamp);
    EXPECT_EQ(unsignedMessage.encoded()->find("authTag"), std::string::npos);

    auto closed = AuthHarness::withPIN("123456");
    CommandMessage signedMessage(closed.auth, CommandType::lock, "teacher-1", "Mr. Chen");
    // With PIN 123456 at the same time, the result equals the lock vector in the auth tests.
    EXPECT_EQ(signedMessage.authTag(), "mlKs1p5i8Nggfza//Uv8EZd3UQ3z5kPjzIpnqrL1e4Y=");
    // An explicit timestamp and tag are kept as given, not recomputed.
    CommandMessage given(closed.auth, CommandType::ping, "T", "T", "42", 5.0, "given-tag");
    EXPECT_EQ(given.authTag(), "given-tag");
    EXPECT_DOUBLE_EQ(given.timestamp(), 5.0);
}

TEST(CommandMessageTest, GreetingBuilders) {
    AuthHarness h;
    auto hello = CommandMessage::hello(h.auth, PeerNodeRole::student, "sim-a", "A");
    EXPECT_EQ(hello.type(), CommandType::hello);
    // hello puts the role's wire text in the payload.
    EXPECT_EQ(hello.payload(), "student");
    EXPECT_EQ(hello.senderID(), "sim-a");
    EXPECT_EQ(hello.senderName(), "A");
    EXPECT_EQ(CommandMessage::helloAck(h.auth, PeerNodeRole::relay, "r", "R").payload(), "relay");
    // helloAck without a role carries no payload; loopRejectedAck is a helloAck with a fixed
    // payload text.
    EXPECT_EQ(CommandMessage::helloAck(h.auth, std::nullopt, "r", "R").payload(), std::nullopt);
    auto rejected = CommandMessage::loopRejectedAck(h.auth, "r", "R");
    EXPECT_EQ(rejected.type(), CommandType::helloAck);
    EXPECT_EQ(rejected.payload(), "loop-rejected");
}

TEST(CommandMessageTest, JSONPayloadHelpersSwallowFailures) {
    using relay::RelayDegradePayload;
    // Each failure returns nullopt instead of throwing: no payload, text that is not JSON, invalid
    // UTF-8 inside a string, and a targetTier given as text. Only the numeric form decodes.
    EXPECT_FALSE(CommandMessage::decodeJSONPayload<RelayDegradePayload>(std::nullopt).has_value());
    EXPECT_FALSE(CommandMessage::decodeJSONPayload<RelayDegradePayload>("not json").has_value());
    EXPECT_FALSE(CommandMessage::decodeJSONPayload<RelayDegradePayload>("\"\xFF\"").has_value());
    EXPECT_FALSE(CommandMessage::decodeJSONPayload<RelayDegradePayload>(R"({"targetTier":"1"})").has_value());
    EXPECT_TRUE(CommandMessage::decodeJSONPayload<RelayDegradePayload>(R"({"targetTier":1})").has_value());
}

} // namespace
} // namespace tevorin::protocol
