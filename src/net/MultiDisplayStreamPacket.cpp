#include "net/MultiDisplayStreamPacket.hpp"

namespace tevorin::net {

Bytes MultiDisplayStreamPacket::pack() const {
    ByteWriter w(headerSize + videoData.size());
    w.magic(magic)
        .be32(displayID)
        .u8(displayIndex)
        .u8(isKeyframe ? 1 : 0)
        .be64(ptsNanoseconds)
        .be16(width)
        .be16(height)
        .u8(0)
        .u8(0)
        .bytes(videoData);
    return w.take();
}

std::optional<MultiDisplayStreamPacket> MultiDisplayStreamPacket::unpack(ByteView data) {
    if (data.size() < headerSize || !hasMagic(data, magic)) return std::nullopt;
    MultiDisplayStreamPacket p;
    p.displayID = readBe32(data, 4);
    p.displayIndex = data[8];
    p.isKeyframe = data[9] == 1;
    p.ptsNanoseconds = readBe64(data, 10);
    p.width = readBe16(data, 18);
    p.height = readBe16(data, 20);
    p.videoData.assign(data.begin() + headerSize, data.end());
    return p;
}

} // namespace tevorin::net
