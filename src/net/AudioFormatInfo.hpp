#pragma once
// The format half of an "FZAU" PCM packet.
// Thread-safety: plain value.
#include <cstdint>

namespace tevorin::net {

struct AudioFormatInfo {
    double sampleRate = 0; // Hz
    std::uint32_t channels = 0;
    std::uint8_t bits = 0; // bits per sample
    bool isFloat = false;
    bool interleaved = false;

    bool operator==(const AudioFormatInfo&) const = default;
};

} // namespace tevorin::net
