#pragma once
// One display of a node, exchanged as a JSON object.
// Thread-safety: plain value; no shared state.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tevorin::net {

struct DisplayDescriptor {
    std::uint32_t id = 0;
    // Position in the node's display list.
    std::int64_t index = 0;
    std::string name;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool isPrimary = false;
    // Backing scale factor.
    double scaleFactor = 1.0;

    bool operator==(const DisplayDescriptor&) const = default;

    // "name [WxH]", with " (主螢幕)" for the primary display.
    std::string displayTitle() const;

    boost::json::object toJSON() const;
    // Every key is required with its JSON type.
    static std::optional<DisplayDescriptor> fromJSON(const boost::json::value& json);
};

} // namespace tevorin::net

template <> struct std::hash<tevorin::net::DisplayDescriptor> {
    std::size_t operator()(const tevorin::net::DisplayDescriptor& display) const noexcept;
};
