#pragma once
// The role a node announces in greetings, discovery and relay registration.
// Thread-safety: stateless functions, safe from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tevorin::protocol {

enum class PeerNodeRole : std::uint8_t { teacher, relay, student };

inline constexpr std::array<PeerNodeRole, 3> kAllPeerNodeRoles{PeerNodeRole::teacher, PeerNodeRole::relay,
                                                               PeerNodeRole::student};

// "teacher", "relay" or "student": the text JSON and greeting payloads carry.
std::string_view rawValue(PeerNodeRole role);

// Exact, case-sensitive match; other text gives no role.
std::optional<PeerNodeRole> peerNodeRoleFromRawValue(std::string_view text);

} // namespace tevorin::protocol
