/*
 * Packs and unpacks an "APVD" frame packet: a 24-byte big-endian header (magic at 0, display ID at
 * 4, index at 8, keyframe flag at 9, timestamp at 10, width at 18, height at 20, two zero bytes)
 * followed by the encoded video.
 */
#include "net/MultiDisplayStreamPacket.hpp"

namespace tevorin::net {

util::Bytes MultiDisplayStreamPacket::pack() const {
    util::ByteWriter w(headerSize + videoData.size());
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

std::optional<MultiDisplayStreamPacket> MultiDisplayStreamPacket::unpack(util::ByteView data) {
    // The two zero bytes at 22 and 23 are not checked on reading.
    if (data.size() < headerSize || !util::hasMagic(data, magic)) return std::nullopt;
    MultiDisplayStreamPacket p;
    p.displayID = util::readBe32(data, 4);
    p.displayIndex = data[8];
    // Any byte other than 1 reads as not a keyframe.
    p.isKeyframe = data[9] == 1;
    p.ptsNanoseconds = util::readBe64(data, 10);
    p.width = util::readBe16(data, 18);
    p.height = util::readBe16(data, 20);
    p.videoData.assign(data.begin() + headerSize, data.end());
    return p;
}

} // namespace tevorin::net
