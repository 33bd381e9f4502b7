/*
 * Converts the relay's telemetry report to and from a flat JSON object. The seven unsigned
 * counters live in one table of key and member pointer, and both toJSON and fromJSON walk that
 * table, so writing and reading stay in step when a counter is added there. fromJSON rejects the
 * whole payload when any required read fails, and also when the read of the optional relaySlot
 * fails.
 */
#include "relay/RelayTelemetryPayload.hpp"

#include "protocol/JsonRead.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

namespace tevorin::relay {

namespace json = protocol::json;

namespace {
// The required unsigned counters, in table order, with their members.
constexpr std::array<std::pair<std::string_view, std::uint64_t RelayTelemetryPayload::*>, 7> kCounters{{
    {"forwardedVideoFrames", &RelayTelemetryPayload::forwardedVideoFrames},
    {"forwardedAudioPackets", &RelayTelemetryPayload::forwardedAudioPackets},
    {"controlMessagesForwarded", &RelayTelemetryPayload::controlMessagesForwarded},
    {"droppedVideoFrames", &RelayTelemetryPayload::droppedVideoFrames},
    {"cachedIDRsServed", &RelayTelemetryPayload::cachedIDRsServed},
    {"congestedEvents", &RelayTelemetryPayload::congestedEvents},
    {"timestampMs", &RelayTelemetryPayload::timestampMs},
}};
} // namespace

std::uint64_t RelayTelemetryPayload::currentTimestampMs(const platform::Clock& clock) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
    // A negative count, from a wall clock set before 1970, becomes 0 rather than wrapping to a
    // huge unsigned value: -5 gives 0.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

boost::json::object RelayTelemetryPayload::toJSON() const {
    boost::json::object object;
    object["relayID"] = relayID;
    // An empty slot writes no key at all, rather than a null.
    if (relaySlot) object["relaySlot"] = *relaySlot;
    object["upstreamConnected"] = upstreamConnected;
    object["downstreamCount"] = downstreamCount;
    for (const auto& [key, member] : kCounters) {
        // The table holds std::string_view, so a boost::json::string_view is built from its data
        // and size; the keys are literals, so the data stays valid.
        object[boost::json::string_view(key.data(), key.size())] = this->*member;
    }
    return object;
}

std::optional<RelayTelemetryPayload> RelayTelemetryPayload::fromJSON(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    auto relayID = json::required<std::string>(*object, "relayID", json::readString);
    auto upstreamConnected = json::required<bool>(*object, "upstreamConnected", json::readBool);
    auto downstreamCount = json::required<std::int64_t>(*object, "downstreamCount", json::readInt64);
    // All three required fields are checked before any of them is moved into the payload.
    if (!relayID || !upstreamConnected || !downstreamCount) return std::nullopt;

    RelayTelemetryPayload payload;
    payload.relayID = std::move(*relayID);
    payload.upstreamConnected = *upstreamConnected;
    payload.downstreamCount = *downstreamCount;
    // relaySlot is read straight into the payload; a false return rejects the whole payload.
    if (!json::optional<std::int64_t>(*object, "relaySlot", json::readInt64, payload.relaySlot)) return std::nullopt;
    for (const auto& [key, member] : kCounters) {
        auto counter = json::required<std::uint64_t>(*object, key, json::readUInt64);
        // The first failed counter aborts the parse; counters already copied into the local
        // payload are discarded with it.
        if (!counter) return std::nullopt;
        payload.*member = *counter;
    }
    return payload;
}

} // namespace tevorin::relay
