/*
 * Converts RelayRegisterPayload to and from its JSON object and reads it leniently from a
 * greeting's text. fromJSON requires role, nodeID and nodeName, and fails when reading any of the
 * three optional fields fails. decode tries that JSON form first and then a bare role word, which
 * takes the identity from the message's sender.
 */
#include "relay/RelayRegisterPayload.hpp"

#include "protocol/CommandMessage.hpp"
#include "protocol/JsonRead.hpp"
#include "util/Text.hpp"

namespace tevorin::relay {

namespace json = protocol::json;

namespace {
// The role must be a JSON string that peerNodeRoleFromRawValue accepts; here it is not trimmed or
// lower-cased.
std::optional<protocol::PeerNodeRole> readRole(const boost::json::value& value) {
    auto text = json::readString(value);
    if (!text) return std::nullopt;
    return protocol::peerNodeRoleFromRawValue(*text);
}
} // namespace

boost::json::object RelayRegisterPayload::toJSON() const {
    boost::json::object object;
    auto roleText = protocol::rawValue(role);
    object["role"] = boost::json::string_view(roleText.data(), roleText.size());
    object["nodeID"] = nodeID;
    object["nodeName"] = nodeName;
    // Absent optional fields are left out of the object rather than written as null.
    if (listenPort) object["listenPort"] = *listenPort;
    if (relaySlot) object["relaySlot"] = *relaySlot;
    if (supportsDualDisplay) object["supportsDualDisplay"] = *supportsDualDisplay;
    return object;
}

std::optional<RelayRegisterPayload> RelayRegisterPayload::fromJSON(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    auto role = json::required<protocol::PeerNodeRole>(*object, "role", readRole);
    auto nodeID = json::required<std::string>(*object, "nodeID", json::readString);
    auto nodeName = json::required<std::string>(*object, "nodeName", json::readString);
    if (!role || !nodeID || !nodeName) return std::nullopt;
    RelayRegisterPayload payload{*role, std::move(*nodeID), std::move(*nodeName), {}, {}, {}};
    // Each optional field's reader fills its member directly; a false result from any
    // json::optional call rejects the whole payload.
    if (!json::optional<std::uint16_t>(*object, "listenPort", json::readUInt16, payload.listenPort) ||
        !json::optional<std::int64_t>(*object, "relaySlot", json::readInt64, payload.relaySlot) ||
        !json::optional<bool>(*object, "supportsDualDisplay", json::readBool, payload.supportsDualDisplay)) {
        return std::nullopt;
    }
    return payload;
}

std::optional<RelayRegisterPayload> RelayRegisterPayload::decode(const std::optional<std::string>& text,
                                                                 std::string_view fallbackSenderID,
                                                                 std::string_view fallbackSenderName) {
    if (!text) return std::nullopt;
    auto trimmed = text::trimWhitespaceAndNewlines(*text);
    if (trimmed.empty()) return std::nullopt;
    // The JSON registration form is tried before the bare role word.
    if (auto payload = protocol::CommandMessage::decodeJSONPayload<RelayRegisterPayload>(std::string(trimmed))) {
        return payload;
    }
    // Otherwise the whole trimmed text must be a role word: "Relay" in any case gives relay, with
    // the fallback sender ID and name and no port, slot or display flag.
    auto role = protocol::peerNodeRoleFromRawValue(text::asciiLowercase(trimmed));
    if (!role) return std::nullopt;
    return RelayRegisterPayload{*role, std::string(fallbackSenderID), std::string(fallbackSenderName), {}, {}, {}};
}

} // namespace tevorin::relay
