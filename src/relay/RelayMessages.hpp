#pragma once
// Control messages that carry relay payloads, and the role a greeting announces.
// Thread-safety: stateless functions; safe from any thread.
#include "protocol/CommandMessage.hpp"
#include "relay/RelayAssignPayload.hpp"
#include "relay/RelayDegradePayload.hpp"
#include "relay/RelayRegisterPayload.hpp"
#include "relay/RelayTelemetryPayload.hpp"

#include <optional>
#include <string>

namespace tevorin::relay {

// The payload is the record's JSON text. When that cannot be written, a registration carries
// the role's raw text, a degrade the tier's label, and the other two no payload.
protocol::CommandMessage relayRegisterMessage(const protocol::ClassroomAuth& auth, const RelayRegisterPayload& payload,
                                              std::string senderID, std::string senderName);
protocol::CommandMessage relayAssignMessage(const protocol::ClassroomAuth& auth, const RelayAssignPayload& payload,
                                            std::string senderID, std::string senderName);
protocol::CommandMessage relayTelemetryMessage(const protocol::ClassroomAuth& auth,
                                               const RelayTelemetryPayload& payload, std::string senderID,
                                               std::string senderName);
protocol::CommandMessage relayDegradeMessage(const protocol::ClassroomAuth& auth, const RelayDegradePayload& payload,
                                             std::string senderID, std::string senderName);

// The role a greeting announces: a role word in any letter case, or a registration object.
std::optional<protocol::PeerNodeRole> declaredRole(const protocol::CommandMessage& message);

} // namespace tevorin::relay
