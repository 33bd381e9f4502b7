/*
 * Builds the four relay control messages from their payload records and reads the role a greeting
 * declares. Each builder JSON-encodes its payload. The registration and degrade builders fall back
 * to a plain text form when encoding yields nothing. The assign and telemetry builders pass that
 * empty result through as no payload.
 */
#include "relay/RelayMessages.hpp"

#include "util/Text.hpp"

namespace tevorin::relay {

using protocol::CommandMessage;
using protocol::CommandType;

CommandMessage relayRegisterMessage(const protocol::ClassroomAuth& auth, const RelayRegisterPayload& payload,
                                    std::string senderID, std::string senderName) {
    auto text = CommandMessage::encodeJSONPayload(payload);
    // The fallback is the bare role word, a form both RelayRegisterPayload::decode and
    // declaredRole accept.
    if (!text) text = std::string(protocol::rawValue(payload.role));
    return CommandMessage(auth, CommandType::relayRegister, std::move(senderID), std::move(senderName),
                          std::move(text));
}

CommandMessage relayAssignMessage(const protocol::ClassroomAuth& auth, const RelayAssignPayload& payload,
                                  std::string senderID, std::string senderName) {
    return CommandMessage(auth, CommandType::relayAssign, std::move(senderID), std::move(senderName),
                          CommandMessage::encodeJSONPayload(payload));
}

CommandMessage relayTelemetryMessage(const protocol::ClassroomAuth& auth, const RelayTelemetryPayload& payload,
                                     std::string senderID, std::string senderName) {
    return CommandMessage(auth, CommandType::relayTelemetry, std::move(senderID), std::move(senderName),
                          CommandMessage::encodeJSONPayload(payload));
}

CommandMessage relayDegradeMessage(const protocol::ClassroomAuth& auth, const RelayDegradePayload& payload,
                                   std::string senderID, std::string senderName) {
    auto text = CommandMessage::encodeJSONPayload(payload);
    // The fallback is the target tier's label as plain text.
    if (!text) text = std::string(protocol::label(payload.targetTier));
    return CommandMessage(auth, CommandType::relayDegrade, std::move(senderID), std::move(senderName), std::move(text));
}

// Tries the trimmed payload first as a lower-cased role word, so " Teacher " gives teacher, then
// as a registration object; no payload or blank text gives no role.
std::optional<protocol::PeerNodeRole> declaredRole(const CommandMessage& message) {
    const auto& payload = message.payload();
    if (!payload) return std::nullopt;
    auto trimmed = text::trimWhitespaceAndNewlines(*payload);
    if (trimmed.empty()) return std::nullopt;
    if (auto role = protocol::peerNodeRoleFromRawValue(text::asciiLowercase(trimmed))) return role;
    auto registration = RelayRegisterPayload::decode(std::string(trimmed), message.senderID(), message.senderName());
    if (!registration) return std::nullopt;
    return registration->role;
}

} // namespace tevorin::relay
