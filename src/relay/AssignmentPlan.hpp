#pragma once
// What a "relayAssign" from upstream changes in the registry: the outbound links it drops (when it
// replaces the set) and the students this node must dial. Kept apart from the links so it can be
// tested on a registry alone.
// Thread-safety: the caller holds the state's lock.
#include "relay/RelayAssignPayload.hpp"
#include "relay/RelayDownstreamTarget.hpp"
#include "relay/RelayState.hpp"

#include <string>
#include <vector>

namespace tevorin::relay {

struct AssignmentPlan {
    std::vector<RelayLink> closing; // already removed from the registry
    std::vector<RelayDownstreamTarget> toConnect;
};

// Records the slot, removes the outbound links the assignment no longer names (replaceExisting),
// and returns them with the named students that are neither this node nor already known.
AssignmentPlan applyAssignment(RelayState& state, const RelayAssignPayload& payload, const std::string& nodeID);

} // namespace tevorin::relay
