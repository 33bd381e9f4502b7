/*
 * Converts a teacher's relay assignment to and from a JSON object. toJSON writes all four keys and
 * builds "targets" as an array from each target's own toJSON. fromJSON needs every key back, so
 * whatever toJSON produces is a shape fromJSON accepts.
 */
#include "relay/RelayAssignPayload.hpp"

#include "protocol/JsonRead.hpp"

namespace tevorin::relay {

namespace json = protocol::json;

boost::json::object RelayAssignPayload::toJSON() const {
    boost::json::object object;
    object["relayID"] = relayID;
    object["relaySlot"] = relaySlot;
    boost::json::array list;
    list.reserve(targets.size());
    for (const auto& target : targets)
        list.emplace_back(target.toJSON());
    object["targets"] = std::move(list);
    object["replaceExisting"] = replaceExisting;
    return object;
}

std::optional<RelayAssignPayload> RelayAssignPayload::fromJSON(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    auto relayID = json::required<std::string>(*object, "relayID", json::readString);
    auto relaySlot = json::required<std::int64_t>(*object, "relaySlot", json::readInt64);
    auto replaceExisting = json::required<bool>(*object, "replaceExisting", json::readBool);
    const auto* list = json::findPresent(*object, "targets");
    // All four reads are done before this single check. An empty "targets" array passes and gives
    // an assignment with no targets.
    if (!relayID || !relaySlot || !replaceExisting || list == nullptr || !list->is_array()) return std::nullopt;

    // Targets start empty and are appended in array order, so the element order is kept.
    RelayAssignPayload payload{std::move(*relayID), *relaySlot, {}, *replaceExisting};
    payload.targets.reserve(list->get_array().size());
    for (const auto& element : list->get_array()) {
        auto target = RelayDownstreamTarget::fromJSON(element);
        if (!target) return std::nullopt;
        payload.targets.push_back(std::move(*target));
    }
    return payload;
}

} // namespace tevorin::relay
