/*
 * Builds, signs, encodes and decodes classroom control messages as JSON objects with Boost.JSON.
 * The sending constructor fills in the timestamp and signs through ClassroomAuth; encoded() writes
 * the wire form. On receipt, parse() reads the fields strictly and decode() adds the ClassroomAuth
 * gate. The payload helpers turn JSON records into text and back, refusing non-finite numbers and
 * text that is not UTF-8.
 */
#include "protocol/CommandMessage.hpp"

#include "protocol/JsonRead.hpp"
#include "util/Text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <exception>

namespace tevorin::protocol {

namespace {

// Views the same bytes, with no copy.
boost::json::string_view jsonView(std::string_view text) {
    return {text.data(), text.size()};
}

// Boost.JSON writes non-finite doubles as text no JSON reader accepts.
bool allNumbersFinite(const boost::json::value& json) {
    // Only doubles are checked; JSON integers are always finite.
    if (json.is_double()) return std::isfinite(json.get_double());
    if (json.is_array()) {
        for (const auto& element : json.get_array()) {
            if (!allNumbersFinite(element)) return false;
        }
    }
    if (json.is_object()) {
        for (const auto& entry : json.get_object()) {
            if (!allNumbersFinite(entry.value())) return false;
        }
    }
    return true;
}

} // namespace

CommandMessage::CommandMessage(CommandType type, std::string senderID, std::string senderName,
                               std::optional<std::string> payload, double timestamp, std::optional<std::string> authTag)
    : type_(type), senderID_(std::move(senderID)), senderName_(std::move(senderName)), payload_(std::move(payload)),
      timestamp_(timestamp), authTag_(std::move(authTag)) {}

// A given tag is kept as is, even when a PIN is set; no PIN leaves the message unsigned. The tag
// is computed over timestamp_, the value actually stored, so the tag and the timestamp always
// agree.
CommandMessage::CommandMessage(const ClassroomAuth& auth, CommandType type, std::string senderID,
                               std::string senderName, std::optional<std::string> payload,
                               std::optional<double> timestamp, std::optional<std::string> authTag)
    : CommandMessage(type, std::move(senderID), std::move(senderName), std::move(payload),
                     timestamp ? *timestamp : auth.now(), std::move(authTag)) {
    if (authTag_) return;
    if (auto pin = auth.classroomPIN()) {
        // An invalid sender ID gets an empty tag here, which encoded() never sends because it
        // refuses that sender ID.
        authTag_ = ClassroomAuth::computeAuthTag(type_, senderID_, payload_, timestamp_, *pin);
    }
}

// Goes straight to the private constructor: no auth, no clock, no signing.
CommandMessage CommandMessage::fromFields(CommandType type, std::string senderID, std::string senderName,
                                          std::optional<std::string> payload, double timestamp,
                                          std::optional<std::string> authTag) {
    return CommandMessage(type, std::move(senderID), std::move(senderName), std::move(payload), timestamp,
                          std::move(authTag));
}

CommandMessage CommandMessage::hello(const ClassroomAuth& auth, PeerNodeRole role, std::string senderID,
                                     std::string senderName) {
    return CommandMessage(auth, CommandType::hello, std::move(senderID), std::move(senderName),
                          std::string(rawValue(role)));
}

CommandMessage CommandMessage::helloAck(const ClassroomAuth& auth, std::optional<PeerNodeRole> role,
                                        std::string senderID, std::string senderName) {
    std::optional<std::string> payload;
    // With no role the payload stays absent, not empty.
    if (role) payload = std::string(rawValue(*role));
    return CommandMessage(auth, CommandType::helloAck, std::move(senderID), std::move(senderName), std::move(payload));
}

CommandMessage CommandMessage::loopRejectedAck(const ClassroomAuth& auth, std::string senderID,
                                               std::string senderName) {
    // A helloAck distinguished only by its fixed payload.
    return CommandMessage(auth, CommandType::helloAck, std::move(senderID), std::move(senderName),
                          std::string(kLoopRejectedPayload));
}

std::optional<std::string> CommandMessage::encoded() const {
    // Peers read JSON as UTF-8 and reject non-finite numbers; refuse to write what they cannot read.
    if (!std::isfinite(timestamp_)) return std::nullopt;
    // Refused here as well, so a message built with fromFields cannot carry such an ID onto the
    // wire.
    if (!ClassroomAuth::isValidSenderID(senderID_)) return std::nullopt;
    try {
        boost::json::object object;
        object["type"] = jsonView(wireName(type_));
        object["senderID"] = jsonView(senderID_);
        object["senderName"] = jsonView(senderName_);
        if (payload_) object["payload"] = jsonView(*payload_);
        // Stored as a JSON double; finiteness was checked above.
        object["timestamp"] = timestamp_;
        if (authTag_) object["authTag"] = jsonView(*authTag_);
        std::string bytes = boost::json::serialize(object);
        // The whole output is checked at once, so a single field that is not UTF-8 refuses the
        // message.
        if (!text::isValidUtf8(bytes)) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<CommandMessage> CommandMessage::parse(std::string_view bytes) {
    auto json = parsePayload(bytes);
    if (!json || !json->is_object()) return std::nullopt;
    const auto& object = json->get_object();

    auto typeName = json::required<std::string>(object, "type", json::readString);
    // An unknown type name also ends the parse, through the check of `type` below.
    if (!typeName) return std::nullopt;
    auto type = commandTypeFromWireName(*typeName);
    auto senderID = json::required<std::string>(object, "senderID", json::readString);
    auto senderName = json::required<std::string>(object, "senderName", json::readString);
    auto timestamp = json::required<double>(object, "timestamp", json::readNumber);
    if (!type || !senderID || !senderName || !timestamp) return std::nullopt;

    std::optional<std::string> payload;
    std::optional<std::string> authTag;
    // Absence is fine for payload and authTag, but a false from json::optional ends the parse.
    if (!json::optional<std::string>(object, "payload", json::readString, payload)) return std::nullopt;
    if (!json::optional<std::string>(object, "authTag", json::readString, authTag)) return std::nullopt;

    return CommandMessage(*type, std::move(*senderID), std::move(*senderName), std::move(payload), *timestamp,
                          std::move(authTag));
}

std::optional<CommandMessage> CommandMessage::decode(std::string_view bytes, const ClassroomAuth& auth) {
    auto message = parse(bytes);
    // The gate logs its own refusals, so a nullopt here adds no log line.
    if (!message || !auth.admit(*message)) return std::nullopt;
    return message;
}

std::optional<std::string> CommandMessage::serializePayload(const boost::json::value& json) {
    // Checked before serializing, since the serializer would write non-finite values as text no
    // reader accepts.
    if (!allNumbersFinite(json)) return std::nullopt;
    try {
        std::string text = boost::json::serialize(json);
        if (!text::isValidUtf8(text)) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<boost::json::value> CommandMessage::parsePayload(std::string_view text) {
    // The non-throwing overload; the try only guards allocation failure on hostile sizes.
    try {
        boost::json::error_code ec;
        boost::json::value json = boost::json::parse(jsonView(text), ec);
        // Any parse error, including trailing bytes after the value, gives none.
        if (ec) return std::nullopt;
        return json;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace tevorin::protocol
