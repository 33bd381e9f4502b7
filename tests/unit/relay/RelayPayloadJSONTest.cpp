/*
 * Checks the JSON form of the four relay records: which keys are written, how numbers are typed,
 * and which inputs decoding refuses. Optional fields left empty are left out of the object and
 * come back empty, so full and sparse records both round-trip. A table of JSON texts, decoded by
 * record name, marks the limits: required keys, exact JSON types, port and tier ranges, integral
 * numbers and the uint64 bound.
 */
#include "fakes/ManualClock.hpp"
#include "protocol/CommandMessage.hpp"
#include "relay/RelayAssignPayload.hpp"
#include "relay/RelayDegradePayload.hpp"
#include "relay/RelayRegisterPayload.hpp"
#include "relay/RelayTelemetryPayload.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace tevorin::relay {
namespace {

using protocol::CommandMessage;
using protocol::PeerNodeRole;

// Encodes the record and parses the text back into an object. A failed encode is reported, and
// "{}" is parsed in its place so the test goes on with an empty object instead of throwing.
boost::json::object encodedObject(const auto& record) {
    auto text = CommandMessage::encodeJSONPayload(record);
    EXPECT_TRUE(text.has_value());
    return boost::json::parse(text.value_or("{}")).as_object();
}

TEST(RelayPayloadJSONTest, RegistrationLeavesAbsentFieldsOutAndRoundTrips) {
    RelayRegisterPayload bare{PeerNodeRole::relay, "r1", "Relay", {}, {}, {}};
    auto object = encodedObject(bare);
    // Only role, nodeID and nodeName: the three empty optionals write no key, not even null.
    EXPECT_EQ(object.size(), 3u);
    EXPECT_FALSE(object.contains("listenPort"));
    EXPECT_EQ(object.at("role"), "relay");

    // Port 65535 is the top of the valid range, and a negative slot is accepted when it
    // round-trips. The non-ASCII name checks that UTF-8 text survives.
    RelayRegisterPayload full{PeerNodeRole::student, "s1", "學生", 65535, -4, true};
    EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayRegisterPayload>(CommandMessage::encodeJSONPayload(full)), full);
}

TEST(RelayPayloadJSONTest, TelemetryWritesElevenKeysOnceASlotIsKnown) {
    platform::fake::ManualClock clock(
        std::chrono::system_clock::time_point(std::chrono::microseconds(1765307200123456)));
    RelayTelemetryPayload report;
    report.relayID = "r1";
    report.upstreamConnected = true;
    report.downstreamCount = 12;
    // The largest uint64 must survive encoding and decoding without loss.
    report.forwardedVideoFrames = std::numeric_limits<std::uint64_t>::max();
    report.controlMessagesForwarded = 3;
    report.timestampMs = RelayTelemetryPayload::currentTimestampMs(clock);
    // 1765307200123456 µs / 1000 = 1765307200123.456, stored as 1765307200123: the .456 is
    // dropped.
    EXPECT_EQ(report.timestampMs, 1765307200123u); // truncated, not rounded

    auto before = encodedObject(report);
    // Ten keys are written while relaySlot is empty; setting it adds the eleventh.
    EXPECT_EQ(before.size(), 10u);
    EXPECT_FALSE(before.contains("relaySlot"));
    report.relaySlot = 2;
    EXPECT_EQ(encodedObject(report).size(), 11u);
    EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayTelemetryPayload>(CommandMessage::encodeJSONPayload(report)),
              report);
}

TEST(RelayPayloadJSONTest, AssignmentRoundTripsWithOptionalTargetFields) {
    RelayAssignPayload assignment{"r1", 0, {{"s1", "S1", "10.0.0.5", 4477}, {"s2", "S2", {}, {}}}, false};
    auto object = encodedObject(assignment);
    // The second target lacks address and port, so it encodes only peerID and peerName.
    EXPECT_EQ(object.at("targets").as_array().at(1).as_object().size(), 2u);
    EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayAssignPayload>(CommandMessage::encodeJSONPayload(assignment)),
              assignment);
}

TEST(RelayPayloadJSONTest, DegradeWritesTheTierAsANumber) {
    auto object = encodedObject(RelayDegradePayload{protocol::StreamTier::secondary, {}, {}});
    EXPECT_EQ(object.size(), 1u);
    EXPECT_TRUE(object.at("targetTier").is_number());
    // Secondary is written as 1, not as its name, and decoding text for the tier is refused in the
    // table below.
    EXPECT_EQ(object.at("targetTier").to_number<int>(), 1);
}

// Each row is decoded as the named record; `decodes` says whether the record is accepted.
struct JSONCase {
    const char* name;
    const char* record;
    std::string json;
    // Expected outcome of the decode, not of any round-trip.
    bool decodes;
};

// Picks the record type from the row's name. Any name other than the first three decodes as a
// degrade record.
bool decodeAs(const JSONCase& c) {
    std::string record = c.record;
    if (record == "register") return CommandMessage::decodeJSONPayload<RelayRegisterPayload>(c.json).has_value();
    if (record == "assign") return CommandMessage::decodeJSONPayload<RelayAssignPayload>(c.json).has_value();
    if (record == "telemetry") return CommandMessage::decodeJSONPayload<RelayTelemetryPayload>(c.json).has_value();
    return CommandMessage::decodeJSONPayload<RelayDegradePayload>(c.json).has_value();
}

class RelayPayloadDecodeTest : public ::testing::TestWithParam<JSONCase> {};

TEST_P(RelayPayloadDecodeTest, RequiredKeysTypesAndRanges) {
    EXPECT_EQ(decodeAs(GetParam()), GetParam().decodes);
}

// These prefixes leave the object open. Each row appends its own fields and the closing brace;
// kAssign ends at "targets": so the row supplies the array.
const std::string kRegister = R"({"role":"relay","nodeID":"r","nodeName":"R")";
const std::string kAssign = R"({"relayID":"r","relaySlot":1,"replaceExisting":true,"targets":)";
// Every required telemetry key except timestampMs, which the rows add or leave out.
const std::string kTelemetry =
    R"({"relayID":"r","upstreamConnected":true,"downstreamCount":2,"forwardedVideoFrames":1,)"
    R"("forwardedAudioPackets":1,"controlMessagesForwarded":1,"droppedVideoFrames":0,"cachedIDRsServed":0,)"
    R"("congestedEvents":0)";

INSTANTIATE_TEST_SUITE_P(
    Inputs, RelayPayloadDecodeTest,
    ::testing::Values(
        JSONCase{"RegisterMinimal", "register", kRegister + "}", true},
        JSONCase{"RegisterNullsAndUnknownKeys", "register",
                 kRegister + R"(,"listenPort":null,"relaySlot":null,"supportsDualDisplay":null,"x":1})", true},
        JSONCase{"RegisterPortMax", "register", kRegister + R"(,"listenPort":65535})", true},
        JSONCase{"RegisterPortTooLarge", "register", kRegister + R"(,"listenPort":65536})", false},
        JSONCase{"RegisterPortNegative", "register", kRegister + R"(,"listenPort":-1})", false},
        JSONCase{"RegisterSlotIntegralNumber", "register", kRegister + R"(,"relaySlot":2.0})", true},
        JSONCase{"RegisterSlotFraction", "register", kRegister + R"(,"relaySlot":2.5})", false},
        JSONCase{"RegisterDualDisplayAsText", "register", kRegister + R"(,"supportsDualDisplay":"true"})", false},
        JSONCase{"RegisterRoleOtherCase", "register", R"({"role":"Relay","nodeID":"r","nodeName":"R"})", false},
        JSONCase{"RegisterWithoutName", "register", R"({"role":"relay","nodeID":"r"})", false},
        JSONCase{"AssignEmptyTargets", "assign", kAssign + "[]}", true},
        JSONCase{"AssignTargetPortTooLarge", "assign", kAssign + R"([{"peerID":"s","peerName":"S","port":70000}])}",
                 false},
        JSONCase{"AssignOneBadTarget", "assign", kAssign + R"([{"peerID":"s","peerName":"S"},{"peerID":"t"}])}", false},
        JSONCase{"AssignTargetsNotArray", "assign", kAssign + R"({}})",
                 false},
        JSONCase{"AssignWithoutReplaceExisting", "assign", R"({"relayID":"r","relaySlot":1,"targets":[]})", false},
        JSONCase{"AssignWithoutSlot", "assign", R"({"relayID":"r","replaceExisting":false,"targets":[]})", false},
        JSONCase{"TelemetryCounterMax", "telemetry", kTelemetry + R"(,"timestampMs":18446744073709551615})", true},
        JSONCase{"TelemetryCounterAboveUInt64", "telemetry", kTelemetry + R"(,"timestampMs":18446744073709551616})",
                 false},
        JSONCase{"TelemetryCounterNegative", "telemetry", kTelemetry + R"(,"timestampMs":-1})", false},
        JSONCase{"TelemetryWithoutTimestamp", "telemetry", kTelemetry + "}", false},
        JSONCase{"TelemetryCountFraction", "telemetry",
                 R"({"relayID":"r","upstreamConnected":true,"downstreamCount":2.5})", false},
        JSONCase{"DegradeTierNumber", "degrade", R"({"targetTier":1})", true},
        JSONCase{"DegradeTierOutOfRange", "degrade", R"({"targetTier":2})", false},
        JSONCase{"DegradeTierAsText", "degrade", R"({"targetTier":"secondary"})", false},
        JSONCase{"DegradeReasonNotText", "degrade", R"({"targetTier":0,"reason":5})", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tevorin::relay
