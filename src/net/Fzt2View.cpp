/*
 * Parses the FZT2 header in place: the tier byte at 4, a big-endian sequence at 5, the timestamp
 * at 9, and the inner frame from 17.
 */
#include "net/Fzt2View.hpp"

namespace tevorin::net {

std::optional<Fzt2View> Fzt2View::parse(util::ByteView packet) {
    if (packet.size() < headerSize + 1 || !util::hasMagic(packet, magic)) return std::nullopt;
    const auto tier = protocol::streamTierFromRawValue(packet[4]);
    // An unknown tier byte rejects the packet instead of defaulting to primary.
    if (!tier) return std::nullopt;
    Fzt2View view;
    view.tier = *tier;
    view.seq = util::readBe32(packet, 5);
    view.timestampUs = util::readBe64(packet, 9);
    view.inner = packet.subspan(headerSize);
    return view;
}

} // namespace tevorin::net
