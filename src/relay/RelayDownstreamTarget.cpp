/*
 * Converts one assigned downstream student to and from JSON. peerID and peerName are always
 * written; host and port are written only when set. fromJSON requires the two strings, treats host
 * and port as optional, and rejects the target if either optional read fails.
 */
#include "relay/RelayDownstreamTarget.hpp"

#include "protocol/JsonRead.hpp"

namespace tevorin::relay {

namespace json = protocol::json;

boost::json::object RelayDownstreamTarget::toJSON() const {
    boost::json::object object;
    object["peerID"] = peerID;
    object["peerName"] = peerName;
    if (host) object["host"] = *host;
    if (port) object["port"] = *port;
    return object;
}

std::optional<RelayDownstreamTarget> RelayDownstreamTarget::fromJSON(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    auto peerID = json::required<std::string>(*object, "peerID", json::readString);
    auto peerName = json::required<std::string>(*object, "peerName", json::readString);
    if (!peerID || !peerName) return std::nullopt;
    // host and port start empty and are filled only by the optional reads below.
    RelayDownstreamTarget target{std::move(*peerID), std::move(*peerName), {}, {}};
    if (!json::optional<std::string>(*object, "host", json::readString, target.host) ||
        !json::optional<std::uint16_t>(*object, "port", json::readUInt16, target.port)) {
        return std::nullopt;
    }
    return target;
}

} // namespace tevorin::relay
