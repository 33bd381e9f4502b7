// "APAU" legacy audio parser with a pack/parse round trip.
#include "net/AirPlayAudioPacket.hpp"

#include <cstddef>
#include <cstdint>

using tevorin::net::AirPlayAudioPacket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto packet = AirPlayAudioPacket::unpack({data, size});
    if (!packet) return 0;
    const auto again = AirPlayAudioPacket::unpack(packet->pack());
    if (!again || *again != *packet) __builtin_trap();
    return 0;
}
