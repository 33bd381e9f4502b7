/*
 * Pins the wire name of every command kind in enum order, checks that lookup by name is exact, and
 * fixes which kinds need the classroom PIN.
 */
#include "protocol/CommandType.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tevorin::protocol {
namespace {

// The wire table, in order: the names peers send must not drift.
constexpr std::string_view kExpectedNames[] = {
    "hello",
    "helloAck",
    "lock",
    "unlock",
    "shutdown",
    "restart",
    "launchApp",
    "deleteAllFiles",
    "wipeResult",
    "setAdminPassword",
    "setBrightness",
    "streamStart",
    "streamFrame",
    "streamStop",
    "switchDisplay",
    "requestKeyframe",
    "relayRegister",
    "relayAssign",
    "relayTelemetry",
    "relayDegrade",
    "multicastProbeStart",
    "multicastProbeReport",
    "multicastProbeStop",
    "ping",
    "pong",
    "lockState",
    "multicastRepair",
    "streamKey",
};

TEST(CommandTypeTest, WireNamesMatchTheTableAndReadBack) {
    ASSERT_EQ(allCommandTypes().size(), std::size(kExpectedNames));
    for (std::size_t i = 0; i < allCommandTypes().size(); ++i) {
        CommandType type = allCommandTypes()[i];
        // Each kind's numeric value equals its position in the table, so reordering the enum fails
        // here.
        EXPECT_EQ(static_cast<std::size_t>(type), i);
        EXPECT_EQ(wireName(type), kExpectedNames[i]);
        EXPECT_EQ(commandTypeFromWireName(kExpectedNames[i]), type);
    }
}

TEST(CommandTypeTest, OnlyExactWireNamesAreKnown) {
    for (std::string_view name : {"Lock", "LOCK", " lock", "lock ", "", "pong2"}) {
        EXPECT_FALSE(commandTypeFromWireName(name).has_value()) << name;
    }
    // The five-byte view keeps a trailing NUL that a C string would drop, and the name must not
    // match with it.
    EXPECT_FALSE(commandTypeFromWireName(std::string_view("lock\0", 5)).has_value());
}

TEST(CommandTypeTest, ExactlyWipeAndAdminPasswordAreHighRisk) {
    for (CommandType type : allCommandTypes()) {
        // Every other kind, shutdown and streamKey included, must not require the PIN.
        bool expected = type == CommandType::deleteAllFiles || type == CommandType::setAdminPassword;
        EXPECT_EQ(requiresClassroomPIN(type), expected) << wireName(type);
    }
}

} // namespace
} // namespace tevorin::protocol
