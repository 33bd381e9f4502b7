/*
 * Maps each command kind to its wire name through one table indexed by the enumerator's value, and
 * maps a name back by scanning that table in order. Both directions rely on index i meaning
 * CommandType(i), so the table order must match the enum's declaration order.
 */
#include "protocol/CommandType.hpp"

namespace tevorin::protocol {

namespace {

// Entry i is the wire name of CommandType(i). A new kind needs its name inserted at the same
// position here.
constexpr std::array<std::string_view, kCommandTypeCount> kWireNames{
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

constexpr std::array<CommandType, kCommandTypeCount> makeAllTypes() {
    std::array<CommandType, kCommandTypeCount> types{};
    for (std::size_t i = 0; i < kCommandTypeCount; ++i)
        types[i] = static_cast<CommandType>(i);
    return types;
}

constexpr std::array<CommandType, kCommandTypeCount> kAllTypes = makeAllTypes();

// Fails the build if the last enumerator and the count drift apart, for example when a 29th kind
// is added without raising kCommandTypeCount.
static_assert(static_cast<std::size_t>(CommandType::streamKey) + 1 == kCommandTypeCount);

} // namespace

const std::array<CommandType, kCommandTypeCount>& allCommandTypes() {
    return kAllTypes;
}

std::string_view wireName(CommandType type) {
    auto index = static_cast<std::size_t>(type);
    return index < kCommandTypeCount ? kWireNames[index] : std::string_view{};
}

std::optional<CommandType> commandTypeFromWireName(std::string_view name) {
    for (std::size_t i = 0; i < kCommandTypeCount; ++i) {
        if (kWireNames[i] == name) return static_cast<CommandType>(i);
    }
    return std::nullopt;
}

bool requiresClassroomPIN(CommandType type) {
    return type == CommandType::deleteAllFiles || type == CommandType::setAdminPassword;
}

} // namespace tevorin::protocol
