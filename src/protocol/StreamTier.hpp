#pragma once
// One of the two parallel encodings of the broadcast: full quality or the lighter one for
// congested links. The raw value is an unsigned 8-bit number, also its JSON form.
// Thread-safety: stateless functions, safe from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tevorin::protocol {

enum class StreamTier : std::uint8_t { primary = 0, secondary = 1 };

inline constexpr std::array<StreamTier, 2> kAllStreamTiers{StreamTier::primary, StreamTier::secondary};

std::uint8_t rawValue(StreamTier tier);

// Raw values above 1 give no tier.
std::optional<StreamTier> streamTierFromRawValue(std::uint8_t raw);

// "primary" or "secondary".
std::string_view label(StreamTier tier);

// Free text from a teacher: trimmed, lower-cased, then "0"/"primary" or "1"/"secondary".
std::optional<StreamTier> streamTierFromFlexibleString(std::string_view text);

} // namespace tevorin::protocol
