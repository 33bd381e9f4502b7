/*
 * Converts stream tiers to and from their numeric value, their label and loosely typed text.
 */
#include "protocol/StreamTier.hpp"

#include "util/Text.hpp"

namespace tevorin::protocol {

std::uint8_t rawValue(StreamTier tier) {
    return static_cast<std::uint8_t>(tier);
}

std::optional<StreamTier> streamTierFromRawValue(std::uint8_t raw) {
    switch (raw) {
    case 0:
        return StreamTier::primary;
    case 1:
        return StreamTier::secondary;
    default:
        return std::nullopt;
    }
}

std::string_view label(StreamTier tier) {
    return tier == StreamTier::primary ? "primary" : "secondary";
}

std::optional<StreamTier> streamTierFromFlexibleString(std::string_view text) {
    // Example: " Primary\n" trims to "Primary", lowers to "primary" and gives the primary tier.
    // Text such as "2" or "third" gives none.
    auto word = text::asciiLowercase(text::trimWhitespaceAndNewlines(text));
    if (word == "0" || word == "primary") return StreamTier::primary;
    if (word == "1" || word == "secondary") return StreamTier::secondary;
    return std::nullopt;
}

} // namespace tevorin::protocol
