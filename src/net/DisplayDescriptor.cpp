/*
 * Formats a display's title, converts it to and from a seven-key JSON object, and hashes it for
 * unordered containers. fromJSON is strict: every key must be present and accepted by its reader,
 * or nothing is returned. The hash mixes the same seven fields that equality compares, so equal
 * descriptors hash alike.
 */
#include "net/DisplayDescriptor.hpp"

#include "protocol/JsonRead.hpp"

namespace tevorin::net {

namespace json = protocol::json;

std::string DisplayDescriptor::displayTitle() const {
    // A display named "Studio" at 2560 by 1440 gives "Studio [2560x1440]" before any primary
    // suffix.
    std::string title = name + " [" + std::to_string(width) + "x" + std::to_string(height) + "]";
    if (isPrimary) title += " (主螢幕)";
    return title;
}

boost::json::object DisplayDescriptor::toJSON() const {
    boost::json::object object;
    object["id"] = id;
    object["index"] = index;
    object["name"] = name;
    object["width"] = width;
    object["height"] = height;
    object["isPrimary"] = isPrimary;
    object["scaleFactor"] = scaleFactor;
    return object;
}

std::optional<DisplayDescriptor> DisplayDescriptor::fromJSON(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    // All seven reads run before the combined test below, and any one that yields nothing rejects
    // the whole object.
    auto id = json::required<std::uint32_t>(*object, "id", json::readUInt32);
    auto index = json::required<std::int64_t>(*object, "index", json::readInt64);
    auto name = json::required<std::string>(*object, "name", json::readString);
    auto width = json::required<std::int64_t>(*object, "width", json::readInt64);
    auto height = json::required<std::int64_t>(*object, "height", json::readInt64);
    auto isPrimary = json::required<bool>(*object, "isPrimary", json::readBool);
    auto scaleFactor = json::required<double>(*object, "scaleFactor", json::readNumber);
    if (!id || !index || !name || !width || !height || !isPrimary || !scaleFactor) return std::nullopt;
    // Aggregate initialisation follows the struct's field order, so these arguments must stay in
    // that order.
    return DisplayDescriptor{*id, *index, std::move(*name), *width, *height, *isPrimary, *scaleFactor};
}

} // namespace tevorin::net

std::size_t
std::hash<tevorin::net::DisplayDescriptor>::operator()(const tevorin::net::DisplayDescriptor& display) const noexcept {
    // boost::hash_combine's mixing step, over every field the equality compares.
    std::size_t seed = 0;
    // Each field's hash is folded into the running seed in turn, so the result depends on field
    // order as well as on the values.
    auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::uint32_t>{}(display.id));
    mix(std::hash<std::int64_t>{}(display.index));
    mix(std::hash<std::string>{}(display.name));
    mix(std::hash<std::int64_t>{}(display.width));
    mix(std::hash<std::int64_t>{}(display.height));
    mix(std::hash<bool>{}(display.isPrimary));
    mix(std::hash<double>{}(display.scaleFactor));
    return seed;
}
