/*
 * Converts peer roles to their fixed text and back; the reverse lookup tries each role's text in
 * turn.
 */
#include "protocol/PeerNodeRole.hpp"

namespace tevorin::protocol {

std::string_view rawValue(PeerNodeRole role) {
    switch (role) {
    case PeerNodeRole::teacher:
        return "teacher";
    case PeerNodeRole::relay:
        return "relay";
    case PeerNodeRole::student:
        return "student";
    }
    // Only a value outside the enumerators gets here. Its empty text matches no role on the way
    // back.
    return {};
}

std::optional<PeerNodeRole> peerNodeRoleFromRawValue(std::string_view text) {
    for (auto role : kAllPeerNodeRoles) {
        if (rawValue(role) == text) return role;
    }
    return std::nullopt;
}

} // namespace tevorin::protocol
