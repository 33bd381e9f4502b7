#pragma once
// One downstream student in a relay assignment.
// Thread-safety: plain value; no shared state.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tevorin::relay {

struct RelayDownstreamTarget {
    std::string peerID;
    std::string peerName;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;

    bool operator==(const RelayDownstreamTarget&) const = default;

    boost::json::object toJSON() const;
    static std::optional<RelayDownstreamTarget> fromJSON(const boost::json::value& json);
};

} // namespace tevorin::relay
