#pragma once
// A request to switch the shown stream tier, for one downstream student or all of them.
// Thread-safety: plain value; no shared state.
#include "protocol/StreamTier.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace tevorin::relay {

struct RelayDegradePayload {
    protocol::StreamTier targetTier = protocol::StreamTier::primary;
    // Absent: every downstream student and the relay's default for new ones.
    std::optional<std::string> targetPeerID;
    // Free text, not interpreted.
    std::optional<std::string> reason;

    bool operator==(const RelayDegradePayload&) const = default;

    boost::json::object toJSON() const;
    // "targetTier" must be the tier's number; text there fails the record.
    static std::optional<RelayDegradePayload> fromJSON(const boost::json::value& json);

    // Lenient reader: a degrade object, or a bare tier word ("secondary", "1", ...) meaning
    // every downstream student. Absent, blank or other text gives none.
    static std::optional<RelayDegradePayload> decode(const std::optional<std::string>& text);
};

} // namespace tevorin::relay
