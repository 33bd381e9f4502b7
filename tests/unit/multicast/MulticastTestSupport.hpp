/*
 * Builds inputs for the multicast framing tests. frameMessage runs a ChunkFramer over a message
 * and keeps each emitted datagram plus a short event trace. chunkDatagram, parityDatagram and
 * rsDatagram write headers field by field, big-endian, so tests can craft valid or malformed
 * datagrams without a framer.
 */
#pragma once
// Helpers shared by the multicast framing tests: framing into a datagram list and building headers.
#include "multicast/ChunkFramer.hpp"
#include "util/ByteOrder.hpp"

#include <string>
#include <vector>

namespace tevorin::multicast::test {

struct Framed {
    std::vector<util::Bytes> datagrams;
    std::vector<std::string> events; // "C<index>", "P<groupStart>", "R<blockStart>/<shard>", "pace", "raw"
    ChunkFramer::Framing framing{};
};

inline Framed frameMessage(ChunkFramer& framer, util::ByteView message) {
    Framed out;
    out.framing = framer.frame(
        message,
        [&](util::ByteView d) {
            out.datagrams.emplace_back(d.begin(), d.end());
            // A magic is trusted only when the datagram is long enough for that header, so the
            // reads at offset 8 and beyond stay in bounds; anything else is recorded as raw.
            if (util::hasMagic(d, chunkMagic) && d.size() >= chunkHeaderSize) {
                out.events.push_back("C" + std::to_string(util::readBe16(d, 8)));
            } else if (util::hasMagic(d, fecMagic) && d.size() >= fecHeaderSize) {
                out.events.push_back("P" + std::to_string(util::readBe16(d, 8)));
            } else if (util::hasMagic(d, rsMagic) && d.size() >= rsHeaderSize) {
                // In rsDatagram's layout, offset 10 is the start field and byte 14 the shard
                // index.
                out.events.push_back("R" + std::to_string(util::readBe16(d, 10)) + "/" + std::to_string(d[14]));
            } else {
                out.events.push_back("raw");
            }
        },
        [&](std::chrono::microseconds pause) {
            // Only pauses equal to pacingInterval leave an event.
            if (pause == pacingInterval) out.events.push_back("pace");
        });
    return out;
}

// A video message ("FZHV" prefix, so always chunked) of n bytes with a position-dependent pattern.
inline util::Bytes videoMessage(std::size_t n, std::uint8_t seed = 0) {
    util::Bytes m(n);
    for (std::size_t i = 0; i < n; ++i)
        m[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
    const char magic[] = "FZHV";
    for (std::size_t i = 0; i < 4 && i < n; ++i)
        m[i] = static_cast<std::uint8_t>(magic[i]);
    return m;
}

inline util::Bytes chunkDatagram(std::uint32_t id, std::uint16_t index, std::uint16_t count, util::ByteView payload) {
    util::ByteWriter w;
    // 12-byte header: magic, ID, index, count.
    w.magic(chunkMagic).be32(id).be16(index).be16(count).bytes(payload);
    return w.take();
}

inline util::Bytes parityDatagram(std::uint32_t id, std::uint16_t start, std::uint16_t len, std::uint16_t count,
                                  std::uint16_t xorLen, util::ByteView payload) {
    util::ByteWriter w;
    // 16-byte header: magic, ID, group start, group length, count, and the XORed length field.
    w.magic(fecMagic).be32(id).be16(start).be16(len).be16(count).be16(xorLen).bytes(payload);
    return w.take();
}

struct RsFields {
    std::uint32_t id = 1;
    std::uint16_t count = 3;
    std::uint16_t start = 0;
    std::uint8_t length = 2; // k
    std::uint8_t parity = 2; // m
    std::uint8_t index = 0;  // j
    std::uint32_t messageLength = 3 * 1360;
};

inline util::Bytes rsDatagram(const RsFields& f, util::ByteView shard) {
    util::ByteWriter w;
    // 20-byte header: magic, ID, count, start, one byte each for length, parity and index, a zero
    // byte, then the message length.
    w.magic(rsMagic).be32(f.id).be16(f.count).be16(f.start).u8(f.length).u8(f.parity).u8(f.index).u8(0);
    w.be32(f.messageLength).bytes(shard);
    return w.take();
}

} // namespace tevorin::multicast::test
