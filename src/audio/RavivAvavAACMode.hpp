#pragma once
// The two AAC profiles a teacher encodes "FZS2" audio with, and what the decoder relies on:
// 48 kHz stereo, one access unit per packet.
// Thread-safety: constants only.
#include "audio/RavivAvavPacket.hpp"

#include <cstdint>

namespace tevorin::audio {

struct RavivAvavAACMode {
    bool isELD = false;
    int framesPerPacket = 0;
    int targetBitrate = 0;
    std::uint8_t packetFlag = 0;

    static constexpr RavivAvavAACMode eld() { return {true, 480, 96'000, RavivAvavPacket::flagAACELD}; }
    static constexpr RavivAvavAACMode lc() { return {false, 1024, 128'000, RavivAvavPacket::flagAACLC}; }
    static constexpr RavivAvavAACMode forELD(bool isELD) { return isELD ? eld() : lc(); }
};

} // namespace tevorin::audio
