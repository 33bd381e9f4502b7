#pragma once
// One received "FZFE" parity: the XOR of a group's chunk payloads and of their 16-bit lengths.
// Thread-safety: plain value.
#include "util/ByteOrder.hpp"

#include <cstdint>

namespace tevorin::multicast {

struct FECParityBlock {
    std::size_t groupStart = 0;
    std::size_t groupLen = 0;
    std::uint16_t xorPayloadLen = 0;
    util::Bytes parityPayload;
};

} // namespace tevorin::multicast
