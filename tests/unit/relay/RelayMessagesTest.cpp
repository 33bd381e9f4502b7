/*
 * Checks the builders that wrap relay records into signed command messages, and how declaredRole
 * reads a greeting payload. Each record round-trips through its message payload. When a record
 * cannot be written as UTF-8 JSON, each builder falls back in its own way: to plain role text, to
 * a tier name or to no payload. The parameter table shows which greeting payloads name a role.
 */
#include "relay/RelayMessages.hpp"

#include "../protocol/AuthHarness.hpp"

#include <gtest/gtest.h>

namespace tevorin::relay {
namespace {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;
using protocol::StreamTier;
using protocol::testing::AuthHarness;

TEST(RelayMessagesTest, BuildersCarryRecordsAndFallBack) {
    AuthHarness h;
    RelayRegisterPayload registration{PeerNodeRole::relay, "r1", "Relay One", 4478, {}, {}};
    // The last two arguments are the sender ID and name the message carries.
    auto message = relayRegisterMessage(h.auth, registration, "r1", "Relay One");
    EXPECT_EQ(message.type(), CommandType::relayRegister);
    EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayRegisterPayload>(message.payload()), registration);

    RelayAssignPayload assignment{"r1", 3, {{"s1", "S1", "10.0.0.5", 4477}}, true};
    auto assign = relayAssignMessage(h.auth, assignment, "t", "T");
    EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayAssignPayload>(assign.payload()), assignment);

    RelayDegradePayload degrade{StreamTier::secondary, "s1", "congested"};
    EXPECT_EQ(RelayDegradePayload::decode(relayDegradeMessage(h.auth, degrade, "t", "T").payload()), degrade);

    // Records that cannot be written as UTF-8 JSON fall back as the wire rules say.
    const std::string bad = "\xFF";
    // Registration falls back to the bare role name.
    EXPECT_EQ(relayRegisterMessage(h.auth, {PeerNodeRole::relay, "r1", bad, {}, {}, {}}, "r1", "R").payload(), "relay");
    // Degrade falls back to the tier name.
    EXPECT_EQ(relayDegradeMessage(h.auth, {StreamTier::secondary, {}, bad}, "t", "T").payload(), "secondary");
    // Assignment and telemetry have no fallback and carry no payload at all.
    EXPECT_EQ(relayAssignMessage(h.auth, {bad, 1, {}, false}, "t", "T").payload(), std::nullopt);
    RelayTelemetryPayload telemetry;
    telemetry.relayID = bad;
    auto report = relayTelemetryMessage(h.auth, telemetry, "r1", "R");
    EXPECT_EQ(report.type(), CommandType::relayTelemetry);
    EXPECT_EQ(report.payload(), std::nullopt);
}

struct RoleCase {
    const char* name;
    std::optional<std::string> payload;
    std::optional<PeerNodeRole> expected;
};

class DeclaredRoleTest : public ::testing::TestWithParam<RoleCase> {};

TEST_P(DeclaredRoleTest, ReadsGreetingPayload) {
    // Only the payload varies; the hello type, sender and other fields stay fixed for every row.
    auto message = CommandMessage::fromFields(CommandType::hello, "n1", "Node", GetParam().payload, 0, std::nullopt);
    EXPECT_EQ(declaredRole(message), GetParam().expected);
}

// Role names are matched after trimming whitespace and without regard to case. A JSON registration
// names a role only if it decodes in full, so the one without nodeName gives none. "audio" and
// "loop-rejected" name no role.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DeclaredRoleTest,
    ::testing::Values(RoleCase{"Absent", std::nullopt, std::nullopt}, RoleCase{"Blank", " \n", std::nullopt},
                      RoleCase{"CapitalisedWithSpaces", " Teacher \n", PeerNodeRole::teacher},
                      RoleCase{"UpperCase", "STUDENT", PeerNodeRole::student},
                      RoleCase{"AudioChannel", "audio", std::nullopt},
                      RoleCase{"RegistrationObject", R"( {"role":"relay","nodeID":"r","nodeName":"R"} )",
                               PeerNodeRole::relay},
                      RoleCase{"RegistrationWithoutName", R"({"role":"relay","nodeID":"r"})", std::nullopt},
                      RoleCase{"LoopRejected", "loop-rejected", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tevorin::relay
