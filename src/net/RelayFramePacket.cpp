#include "net/RelayFramePacket.hpp"

#include "net/StreamPackets.hpp"

namespace tevorin::net {

util::Bytes RelayFramePacket::pack() const {
    util::ByteWriter w(headerSize + innerFZHV.size());
    w.magic(magic).u8(tier).be32(seq).be64(timestampUs).bytes(innerFZHV);
    return w.take();
}

std::optional<RelayFramePacket> RelayFramePacket::unpack(util::ByteView data) {
    if (data.size() < headerSize + 1 || !util::hasMagic(data, magic)) return std::nullopt;
    if (data[4] > tierSecondary) return std::nullopt;
    RelayFramePacket p;
    p.tier = data[4];
    p.seq = util::readBe32(data, 5);
    p.timestampUs = util::readBe64(data, 9);
    p.innerFZHV.assign(data.begin() + headerSize, data.end());
    return p;
}

bool RelayFramePacket::isKeyframe() const {
    return innerFZHV.size() >= 5 && util::hasMagic(innerFZHV, StreamPackets::videoMagic) && innerFZHV[4] == 1;
}

util::Bytes RelayFramePacket::asFZFRWireData() const {
    util::ByteWriter w(StreamPackets::frameHeaderSize + innerFZHV.size());
    w.magic(StreamPackets::frameMagic).bytes(innerFZHV);
    return w.take();
}

} // namespace tevorin::net
