/*
 * Turns an outgoing message into datagrams, either passing it through whole or splitting it into
 * chunks. Each chunk holds up to maxChunkPayload bytes behind a 12-byte header of magic, message
 * ID, index and count. frame picks the path through chooseFraming and gives each chunked message
 * the next ID from an atomic counter, which restart reseeds from the random source. sendChunked
 * sends chunks in index order, mixing in XOR parity per group of eight or Reed-Solomon shards per
 * planned block as parityScheme() selects. It calls the pace hook during large messages.
 * resendChunks rebuilds chosen chunks under the same ID.
 */
#include "multicast/ChunkFramer.hpp"

#include "multicast/ReedSolomonCodec.hpp"
#include "net/FzhvView.hpp"
#include "net/Fzt2View.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tevorin::multicast {

namespace {

// Big-endian writers: putBe32 writes the high half first, so 0x01020304 becomes the bytes 01 02 03
// 04.
void putBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void putBe32(std::uint8_t* p, std::uint32_t v) {
    putBe16(p, static_cast<std::uint16_t>(v >> 16));
    putBe16(p + 2, static_cast<std::uint16_t>(v));
}

} // namespace

ChunkFramer::ChunkFramer(RandomSource random) : random_(std::move(random)) {}

ChunkFramer::Framing ChunkFramer::chooseFraming(util::ByteView message) {
    // Messages that already carry a chunk or parity magic are sent as they are, never wrapped
    // again.
    if (util::hasMagic(message, chunkMagic) || util::hasMagic(message, fecMagic) || util::hasMagic(message, rsMagic))
        return Framing::alreadyFramed;
    // Messages carrying the FzhvView or Fzt2View magic are always chunked, even when they are
    // small.
    if (util::hasMagic(message, net::FzhvView::magic) || util::hasMagic(message, net::Fzt2View::magic)) {
        return Framing::chunked;
    }
    return message.size() > directSendLimit ? Framing::chunked : Framing::raw;
}

ChunkFramer::Framing ChunkFramer::frame(util::ByteView message, const DatagramSink& send, const PaceHook& pace,
                                        bool chunkAlways) {
    Framing framing = chooseFraming(message);
    // chunkAlways only turns raw into chunked; an already framed message still goes out unchanged.
    if (chunkAlways && framing == Framing::raw) framing = Framing::chunked;
    if (framing != Framing::chunked) {
        send(message);
        return framing;
    }
    // The atomic increment gives concurrent callers distinct IDs.
    const std::uint32_t id = nextMessageID_.fetch_add(1, std::memory_order_relaxed); // wraps
    sendChunked(message, id, send, pace);
    return framing;
}

void ChunkFramer::restart() {
    // Zero is outside the range; redraw a few times, then settle on 1 rather than loop forever.
    std::uint32_t value = 0;
    // Up to eight draws are made; with no random source the first draw is 1.
    for (int attempt = 0; attempt < 8 && value == 0; ++attempt)
        value = random_ ? random_() : 1;
    nextMessageID_.store(value == 0 ? 1 : value, std::memory_order_relaxed);
}

void ChunkFramer::writeChunkHeader(std::uint8_t* out, std::uint32_t messageID, std::size_t index, std::size_t count) {
    std::memcpy(out, chunkMagic.data(), 4);
    putBe32(out + 4, messageID);
    putBe16(out + 8, static_cast<std::uint16_t>(index));
    // Index and count are cut to 16 bits; both callers first limit count to maxSendChunkCount, so
    // they fit.
    putBe16(out + 10, static_cast<std::uint16_t>(count));
}

void ChunkFramer::resendChunks(util::ByteView message, std::uint32_t messageID,
                               const std::vector<std::uint16_t>& chunks, const DatagramSink& send) {
    const std::size_t n = message.size();
    // Chunks are cut the same way sendChunked cuts them, so a resent chunk matches the original
    // byte for byte. Example: 3,000 bytes give 1,360, 1,360 and 280.
    const std::size_t count = (n + maxChunkPayload - 1) / maxChunkPayload;
    if (n == 0 || count > maxSendChunkCount) return;
    std::array<std::uint8_t, maxChunkDatagram> chunk{};
    for (const std::size_t i : chunks) {
        // Requested indexes past the message's chunk count are skipped.
        if (i >= count) continue;
        const std::size_t offset = i * maxChunkPayload;
        const std::size_t len = std::min(maxChunkPayload, n - offset);
        writeChunkHeader(chunk.data(), messageID, i, count);
        std::memcpy(chunk.data() + chunkHeaderSize, message.data() + offset, len);
        send(util::ByteView(chunk.data(), chunkHeaderSize + len));
    }
}

void ChunkFramer::setParityShare(double share) {
    if (std::isnan(share)) return;
    // The share is stored clamped to 0..1; NaN leaves the previous share in place.
    share_.store(std::clamp(share, 0.0, 1.0), std::memory_order_relaxed);
}

std::vector<ChunkFramer::ReedSolomonBlock> ChunkFramer::planReedSolomon(std::size_t chunkCount, double share) {
    std::vector<ReedSolomonBlock> blocks;
    if (chunkCount < minRsBlockChunks) return blocks;
    share = std::isnan(share) ? defaultParityShare : std::clamp(share, 0.0, 1.0);
    // Even sizes: 300 chunks are three blocks of 100, not 128 + 128 + 44 with a weak last block.
    const std::size_t count = (chunkCount + maxRsBlockChunks - 1) / maxRsBlockChunks;
    const std::size_t base = chunkCount / count;
    // Uses the fewest blocks of at most 128 chunks, and the first blocks take one extra chunk
    // each. Example: 257 chunks become blocks of 86, 86 and 85.
    const std::size_t longer = chunkCount % count;
    std::size_t start = 0;
    for (std::size_t b = 0; b < count; ++b) {
        const std::size_t length = base + (b < longer ? 1 : 0);
        // Rounded down, so the share is a ceiling on the bytes (a block always gets one shard); the
        // tolerance keeps 10 x 0.3 at 3 despite binary rounding.
        const double wanted = std::floor(static_cast<double>(length) * share + 1e-9);
        const std::size_t parity =
            std::clamp<std::size_t>(static_cast<std::size_t>(std::max(wanted, 0.0)), 1, maxRsParity);
        blocks.push_back({start, length, parity});
        start += length;
    }
    return blocks;
}

void ChunkFramer::sendReedSolomonParity(util::ByteView message, std::uint32_t messageID, std::size_t count,
                                        const ReedSolomonBlock& block, const DatagramSink& send) {
    const std::size_t n = message.size();
    // The block's first chunk is its longest: every chunk but the message's last is full.
    const std::size_t shard = std::min(maxChunkPayload, n - block.start * maxChunkPayload);
    std::array<const std::uint8_t*, maxRsBlockChunks> data{};
    std::array<std::uint8_t, maxChunkPayload> paddedTail{};
    for (std::size_t i = 0; i < block.length; ++i) {
        const std::size_t offset = (block.start + i) * maxChunkPayload;
        const std::size_t len = std::min(maxChunkPayload, n - offset);
        if (len >= shard) {
            data[i] = message.data() + offset;
        } else {
            // Only the message's last chunk can be short, so one zero-initialised buffer is
            // enough, and the bytes past len stay zero.
            std::memcpy(paddedTail.data(), message.data() + offset, len);
            data[i] = paddedTail.data();
        }
    }
    // Each shard is written in place behind its header.
    std::vector<std::uint8_t> datagrams(block.parity * maxRsDatagram);
    std::array<std::uint8_t*, maxRsParity> parity{};
    for (std::size_t j = 0; j < block.parity; ++j) {
        std::uint8_t* d = datagrams.data() + j * maxRsDatagram;
        std::memcpy(d, rsMagic.data(), 4);
        putBe32(d + 4, messageID);
        putBe16(d + 8, static_cast<std::uint16_t>(count));
        putBe16(d + 10, static_cast<std::uint16_t>(block.start));
        // Length and parity count each fit a byte because they are capped at 128 and 32.
        d[12] = static_cast<std::uint8_t>(block.length);
        d[13] = static_cast<std::uint8_t>(block.parity);
        d[14] = static_cast<std::uint8_t>(j);
        d[15] = 0;
        // The full message length goes with every shard; the receiver's bucket drops shards that
        // disagree with the length it already holds.
        putBe32(d + 16, static_cast<std::uint32_t>(n));
        parity[j] = d + rsHeaderSize;
    }
    // The encoder writes straight into the datagram buffers, so sending needs no extra copy.
    ReedSolomonCodec::encode(std::span(data.data(), block.length), std::span(parity.data(), block.parity), shard);
    for (std::size_t j = 0; j < block.parity; ++j)
        send(util::ByteView(datagrams.data() + j * maxRsDatagram, rsHeaderSize + shard));
}

void ChunkFramer::sendChunked(util::ByteView message, std::uint32_t messageID, const DatagramSink& send,
                              const PaceHook& pace) const {
    const std::size_t n = message.size();
    const std::size_t count = (n + maxChunkPayload - 1) / maxChunkPayload;
    if (n == 0 || count > maxSendChunkCount) return;
    const ParityScheme scheme = parityScheme();
    // XOR parity needs at least two chunks, which matches the receiver's lower bound on groupLen.
    const bool parityOn = count >= 2 && scheme == ParityScheme::xorGroups;
    const auto rsBlocks =
        scheme == ParityScheme::reedSolomon ? planReedSolomon(count, parityShare()) : std::vector<ReedSolomonBlock>{};
    std::size_t rsNext = 0;
    const bool pacingOn = count > pacingThresholdChunks;

    std::array<std::uint8_t, maxChunkDatagram> chunk{};
    // Magic, ID and count are written once; only the index bytes change for each chunk.
    writeChunkHeader(chunk.data(), messageID, 0, count);

    // The parity payload is built in place behind its header; it never exceeds one chunk payload.
    std::array<std::uint8_t, maxParityDatagram> parity{};
    std::uint8_t* const parityPayload = parity.data() + fecHeaderSize;
    std::memcpy(parity.data(), fecMagic.data(), 4);
    putBe32(parity.data() + 4, messageID);
    // Bytes 8-11 (group start and length) and 14-15 (length XOR) are filled just before each
    // parity send.
    putBe16(parity.data() + 12, static_cast<std::uint16_t>(count));

    std::size_t groupStart = 0;
    std::size_t groupLen = 0;
    std::size_t longest = 0;
    std::uint16_t lengthXor = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % fecGroupSize == 0) {
            groupStart = i;
            groupLen = 0;
            longest = 0;
            lengthXor = 0;
            // The whole area is cleared, so a short group carries no bytes from the previous
            // group.
            std::memset(parityPayload, 0, maxChunkPayload);
        }
        const std::size_t offset = i * maxChunkPayload;
        const std::size_t len = std::min(maxChunkPayload, n - offset);
        const std::uint8_t* payload = message.data() + offset;
        putBe16(chunk.data() + 8, static_cast<std::uint16_t>(i));
        std::memcpy(chunk.data() + chunkHeaderSize, payload, len);
        send(util::ByteView(chunk.data(), chunkHeaderSize + len));

        if (parityOn) {
            for (std::size_t k = 0; k < len; ++k)
                parityPayload[k] ^= payload[k];
            longest = std::max(longest, len);
            // Knowing every other length, XOR with this value gives back a single missing chunk's
            // length.
            lengthXor = static_cast<std::uint16_t>(lengthXor ^ static_cast<std::uint16_t>(len));
            ++groupLen;
            const bool last = i + 1 == count;
            // A final group of one chunk gets no parity. Example: 17 chunks send parity for 0-7
            // and 8-15 but not for chunk 16.
            if (groupLen == fecGroupSize || (last && groupLen >= 2)) {
                putBe16(parity.data() + 8, static_cast<std::uint16_t>(groupStart));
                putBe16(parity.data() + 10, static_cast<std::uint16_t>(groupLen));
                putBe16(parity.data() + 14, lengthXor);
                send(util::ByteView(parity.data(), fecHeaderSize + longest));
            }
        }
        // A block's shards follow its last chunk, so a receiver can decode as soon as they arrive.
        if (rsNext < rsBlocks.size() && i + 1 == rsBlocks[rsNext].start + rsBlocks[rsNext].length)
            sendReedSolomonParity(message, messageID, count, rsBlocks[rsNext++], send);
        // The hook runs right after chunks 8, 16 and so on are sent, only for messages of more
        // than 16 chunks.
        if (pacingOn && i > 0 && i % fecGroupSize == 0 && pace) pace(pacingInterval);
    }
}

} // namespace tevorin::multicast
