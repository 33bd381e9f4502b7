#pragma once
// The teacher's assignment of downstream students to a relay.
// Thread-safety: plain value; no shared state.
#include "relay/RelayDownstreamTarget.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::relay {

struct RelayAssignPayload {
    // The relay the assignment is meant for; the receiver does not check it.
    std::string relayID;
    std::int64_t relaySlot = 0;
    std::vector<RelayDownstreamTarget> targets;
    // True: links the relay opened itself to students not in `targets` are dropped.
    bool replaceExisting = false;

    bool operator==(const RelayAssignPayload&) const = default;

    boost::json::object toJSON() const;
    // Every key is required; one unreadable target fails the whole assignment.
    static std::optional<RelayAssignPayload> fromJSON(const boost::json::value& json);
};

} // namespace tevorin::relay
