/*
 * Writes and reads RelayFramePacket in the FZT2 layout: pack emits the magic, tier byte,
 * big-endian seq and timestamp, then the inner FZHV bytes; unpack copies a parsed Fzt2View into
 * owned bytes.
 */
#include "net/RelayFramePacket.hpp"

#include "net/StreamPackets.hpp"

namespace tevorin::net {

util::Bytes RelayFramePacket::pack() const {
    util::ByteWriter w(Fzt2View::headerSize + innerFZHV.size());
    w.magic(Fzt2View::magic).u8(tier).be32(seq).be64(timestampUs).bytes(innerFZHV);
    return w.take();
}

std::optional<RelayFramePacket> RelayFramePacket::unpack(util::ByteView data) {
    const auto view = Fzt2View::parse(data);
    if (!view) return std::nullopt;
    // The inner bytes are copied so the packet outlives `data`.
    return RelayFramePacket{protocol::rawValue(view->tier), view->seq, view->timestampUs,
                            util::Bytes(view->inner.begin(), view->inner.end())};
}

bool RelayFramePacket::isKeyframe() const {
    return FzhvView::isKeyframePacket(innerFZHV);
}

util::Bytes RelayFramePacket::asFZFRWireData() const {
    util::ByteWriter w(StreamPackets::frameHeaderSize + innerFZHV.size());
    w.magic(StreamPackets::frameMagic).bytes(innerFZHV);
    return w.take();
}

} // namespace tevorin::net
