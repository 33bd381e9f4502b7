/*
 * Reads and writes a stream-tier switch request. toJSON stores the tier as its raw number and
 * leaves out a peer ID or reason that is absent. fromJSON insists on that number. decode also
 * accepts plain text: it first tries the JSON form, then falls back to a tier word.
 */
#include "relay/RelayDegradePayload.hpp"

#include "protocol/CommandMessage.hpp"
#include "protocol/JsonRead.hpp"
#include "util/Text.hpp"

namespace tevorin::relay {

namespace json = protocol::json;

namespace {
// Two steps: the value must pass readUInt8, and that number must be one streamTierFromRawValue
// knows. If either step fails, the required key fails.
std::optional<protocol::StreamTier> readTier(const boost::json::value& value) {
    auto raw = json::readUInt8(value);
    if (!raw) return std::nullopt;
    return protocol::streamTierFromRawValue(*raw);
}
} // namespace

boost::json::object RelayDegradePayload::toJSON() const {
    boost::json::object object;
    object["targetTier"] = protocol::rawValue(targetTier);
    if (targetPeerID) object["targetPeerID"] = *targetPeerID;
    if (reason) object["reason"] = *reason;
    return object;
}

std::optional<RelayDegradePayload> RelayDegradePayload::fromJSON(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    auto tier = json::required<protocol::StreamTier>(*object, "targetTier", readTier);
    if (!tier) return std::nullopt;
    RelayDegradePayload payload{*tier, {}, {}};
    // If either optional read returns false, the whole record is rejected rather than only leaving
    // that field empty.
    if (!json::optional<std::string>(*object, "targetPeerID", json::readString, payload.targetPeerID) ||
        !json::optional<std::string>(*object, "reason", json::readString, payload.reason)) {
        return std::nullopt;
    }
    return payload;
}

std::optional<RelayDegradePayload> RelayDegradePayload::decode(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto trimmed = text::trimWhitespaceAndNewlines(*text);
    if (trimmed.empty()) return std::nullopt;
    // Text that decodeJSONPayload accepts wins. Otherwise the same trimmed text is tried as a tier
    // word, which gives a request with no peer ID and no reason.
    if (auto payload = protocol::CommandMessage::decodeJSONPayload<RelayDegradePayload>(std::string(trimmed))) {
        return payload;
    }
    auto tier = protocol::streamTierFromFlexibleString(trimmed);
    if (!tier) return std::nullopt;
    return RelayDegradePayload{*tier, {}, {}};
}

} // namespace tevorin::relay
