#pragma once
// The control message every teacher, relay and student exchange: an immutable value with a
// compact JSON form and an optional authentication tag.
// Thread-safety: immutable after construction; safe to share between threads.
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandType.hpp"
#include "protocol/PeerNodeRole.hpp"

#include <boost/json/value.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::protocol {

// A wire record with a JSON object form: toJSON() and a non-throwing fromJSON().
template <class T>
concept JsonRecord = requires(const T& record, const boost::json::value& json) {
    { record.toJSON() } -> std::convertible_to<boost::json::value>;
    { T::fromJSON(json) } -> std::same_as<std::optional<T>>;
};

class CommandMessage {
public:
    static constexpr std::string_view kLoopRejectedPayload = "loop-rejected";

    // The sending construction: timestamp defaults to auth.now(); when no tag is given and
    // `auth` has a PIN, the message is signed here, so every outgoing message is signed.
    CommandMessage(const ClassroomAuth& auth, CommandType type, std::string senderID, std::string senderName,
                   std::optional<std::string> payload = std::nullopt, std::optional<double> timestamp = std::nullopt,
                   std::optional<std::string> authTag = std::nullopt);

    // Exactly these fields, never signed: what a wire message carried.
    static CommandMessage fromFields(CommandType type, std::string senderID, std::string senderName,
                                     std::optional<std::string> payload, double timestamp,
                                     std::optional<std::string> authTag);

    static CommandMessage hello(const ClassroomAuth& auth, PeerNodeRole role, std::string senderID,
                                std::string senderName);
    // Payload is the role's raw text, or absent without a role.
    static CommandMessage helloAck(const ClassroomAuth& auth, std::optional<PeerNodeRole> role, std::string senderID,
                                   std::string senderName);
    static CommandMessage loopRejectedAck(const ClassroomAuth& auth, std::string senderID, std::string senderName);

    // Compact JSON; none when a text field is not UTF-8, the timestamp is not finite or the
    // sender ID is not valid (ClassroomAuth::isValidSenderID).
    std::optional<std::string> encoded() const;

    // The JSON form alone, without the gate: none for anything malformed. Never throws.
    static std::optional<CommandMessage> parse(std::string_view bytes);
    // parse() then the classroom gate of `auth`; refusals are logged by the gate. Never throws.
    static std::optional<CommandMessage> decode(std::string_view bytes, const ClassroomAuth& auth);

    template <JsonRecord T> static std::optional<std::string> encodeJSONPayload(const T& value) {
        return serializePayload(boost::json::value(value.toJSON()));
    }
    // Absent text, text that is not JSON (or not UTF-8), or JSON of another shape give none.
    template <JsonRecord T> static std::optional<T> decodeJSONPayload(const std::optional<std::string>& text) {
        if (!text) return std::nullopt;
        auto json = parsePayload(*text);
        if (!json) return std::nullopt;
        return T::fromJSON(*json);
    }

    CommandType type() const { return type_; }
    const std::string& senderID() const { return senderID_; }
    const std::string& senderName() const { return senderName_; }
    const std::optional<std::string>& payload() const { return payload_; }
    // Seconds since 2001-01-01T00:00:00Z, as on the wire.
    double timestamp() const { return timestamp_; }
    const std::optional<std::string>& authTag() const { return authTag_; }

    bool operator==(const CommandMessage&) const = default;

private:
    CommandMessage(CommandType type, std::string senderID, std::string senderName, std::optional<std::string> payload,
                   double timestamp, std::optional<std::string> authTag);

    static std::optional<std::string> serializePayload(const boost::json::value& json);
    static std::optional<boost::json::value> parsePayload(std::string_view text);

    CommandType type_;
    std::string senderID_;
    std::string senderName_;
    std::optional<std::string> payload_;
    double timestamp_;
    std::optional<std::string> authTag_;
};

} // namespace tevorin::protocol
