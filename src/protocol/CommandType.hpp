#pragma once
// The closed set of control message kinds and their wire names.
// Thread-safety: stateless functions, safe from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tevorin::protocol {

// The numeric values are the table order and carry no wire meaning: the wire carries the name.
enum class CommandType : std::uint8_t {
    hello,
    helloAck,
    lock,
    unlock,
    shutdown,
    restart,
    launchApp,
    deleteAllFiles,
    wipeResult,
    setAdminPassword,
    setBrightness,
    streamStart,
    streamFrame,
    streamStop,
    switchDisplay,
    requestKeyframe,
    relayRegister,
    relayAssign,
    relayTelemetry,
    relayDegrade,
    multicastProbeStart,
    multicastProbeReport,
    multicastProbeStop,
    ping,
    pong,
    // A student's report of its lock to its teachers (LockStatePayload); stations that do not know
    // the kind drop it as undecodable.
    lockState,
    // A student's request for lost multicast chunks, to the teacher that started the stream
    // (MulticastRepairPayload); it sends them once more for the whole room.
    multicastRepair,
    // A teacher's fresh nonce for the next stream, before "streamStart": with the classroom PIN it
    // gives the key whose tags the stream's multicast messages carry (ClassroomAuth::streamKey).
    streamKey,
};

inline constexpr std::size_t kCommandTypeCount = 28;

// Every kind, in table order.
const std::array<CommandType, kCommandTypeCount>& allCommandTypes();

// The wire name: the case name spelled exactly.
std::string_view wireName(CommandType type);

// Exact, case-sensitive match of a wire name; anything else gives none.
std::optional<CommandType> commandTypeFromWireName(std::string_view name);

// High-risk kinds, refused outright while no classroom PIN is configured.
bool requiresClassroomPIN(CommandType type);

} // namespace tevorin::protocol
