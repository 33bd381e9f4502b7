/*
 * Applies a relayAssign to the relay registry and returns what the caller must still do with real
 * links: close the removed ones and dial the new targets.
 */
#include "relay/AssignmentPlan.hpp"

#include <set>

namespace tevorin::relay {

AssignmentPlan applyAssignment(RelayState& state, const RelayAssignPayload& payload, const std::string& nodeID) {
    AssignmentPlan plan;
    state.relaySlot = payload.relaySlot;
    std::set<std::string> targetIDs;
    for (const auto& target : payload.targets)
        targetIDs.insert(target.peerID);
    if (payload.replaceExisting) {
        std::erase_if(state.downstreamPeers, [&](const auto& item) {
            const auto& entry = item.second;
            // Inbound links are never dropped here. Only outbound links whose peer ID is not among
            // the targets are removed.
            if (!entry.isOutbound || targetIDs.contains(entry.id)) return false;
            plan.closing.push_back(entry.peer);
            return true;
        });
        std::erase_if(state.pendingPeers, [&](const auto& item) {
            const auto& entry = item.second;
            // A pending outbound link with no expected ID is kept, because it cannot be matched
            // against any target.
            if (!entry.isOutbound || !entry.expectedID || targetIDs.contains(*entry.expectedID)) return false;
            plan.closing.push_back(entry.peer);
            return true;
        });
    }
    for (const auto& target : payload.targets) {
        if (target.peerID != nodeID && !state.knowsPeer(target.peerID) && target.host && !target.host->empty() &&
            target.port && *target.port != 0)
            plan.toConnect.push_back(target);
    }
    return plan;
}

} // namespace tevorin::relay
