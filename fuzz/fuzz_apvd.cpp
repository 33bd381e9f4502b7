// "APVD" multi-display frame parser with a pack/parse round trip.
#include "net/MultiDisplayStreamPacket.hpp"

#include <cstddef>
#include <cstdint>

using tevorin::net::MultiDisplayStreamPacket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto packet = MultiDisplayStreamPacket::unpack({data, size});
    if (!packet) return 0;
    // Parsed video data must be all the input past the fixed header, so no trailing bytes are
    // dropped or added.
    if (packet->videoData.size() != size - MultiDisplayStreamPacket::headerSize) __builtin_trap();
    // Packing and parsing again must give an equal packet.
    const auto again = MultiDisplayStreamPacket::unpack(packet->pack());
    if (!again || *again != *packet) __builtin_trap();
    return 0;
}
