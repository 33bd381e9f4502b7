#pragma once
// The H.264 NAL unit types the stream's readers look for, and where a unit's type sits.
// Thread-safety: constants and a pure function.
#include <cstdint>

namespace tevorin::net::h264 {

inline constexpr std::uint8_t nalTypeSPS = 7;
inline constexpr std::uint8_t nalTypePPS = 8;

// The type in a NAL unit's first byte.
constexpr std::uint8_t nalType(std::uint8_t header) {
    return header & 0x1F;
}

} // namespace tevorin::net::h264
