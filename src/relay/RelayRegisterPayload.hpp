#pragma once
// A relay announcing itself to its upstream ("relayRegister", or a "hello" greeting).
// Thread-safety: plain value; no shared state.
#include "protocol/PeerNodeRole.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::relay {

struct RelayRegisterPayload {
    protocol::PeerNodeRole role = protocol::PeerNodeRole::relay;
    std::string nodeID;
    std::string nodeName;
    // The port accepting downstream connections; absent when unknown.
    std::optional<std::uint16_t> listenPort;
    std::optional<std::int64_t> relaySlot;
    std::optional<bool> supportsDualDisplay;

    bool operator==(const RelayRegisterPayload&) const = default;

    boost::json::object toJSON() const;
    static std::optional<RelayRegisterPayload> fromJSON(const boost::json::value& json);

    // Lenient greeting reader: a registration object, or a bare role word in any letter case
    // (then the fallbacks give the identity). Absent, blank or other text gives none.
    static std::optional<RelayRegisterPayload> decode(const std::optional<std::string>& text,
                                                      std::string_view fallbackSenderID,
                                                      std::string_view fallbackSenderName);
};

} // namespace tevorin::relay
