#include "multicast/ChunkFramer.hpp"

#include "net/FzhvView.hpp"
#include "net/Fzt2View.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tevorin::multicast {

namespace {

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
    if (util::hasMagic(message, chunkMagic) || util::hasMagic(message, fecMagic)) return Framing::alreadyFramed;
    if (util::hasMagic(message, net::FzhvView::magic) || util::hasMagic(message, net::Fzt2View::magic)) {
        return Framing::chunked;
    }
    return message.size() > directSendLimit ? Framing::chunked : Framing::raw;
}

ChunkFramer::Framing ChunkFramer::frame(util::ByteView message, const DatagramSink& send, const PaceHook& pace,
                                        bool chunkAlways) {
    Framing framing = chooseFraming(message);
    if (chunkAlways && framing == Framing::raw) framing = Framing::chunked;
    if (framing != Framing::chunked) {
        send(message);
        return framing;
    }
    const std::uint32_t id = nextMessageID_.fetch_add(1, std::memory_order_relaxed); // wraps
    sendChunked(message, id, send, pace);
    return framing;
}

void ChunkFramer::restart() {
    // Zero is outside the range; redraw a few times, then settle on 1 rather than loop forever.
    std::uint32_t value = 0;
    for (int attempt = 0; attempt < 8 && value == 0; ++attempt)
        value = random_ ? random_() : 1;
    nextMessageID_.store(value == 0 ? 1 : value, std::memory_order_relaxed);
}

void ChunkFramer::writeChunkHeader(std::uint8_t* out, std::uint32_t messageID, std::size_t index, std::size_t count) {
    std::memcpy(out, chunkMagic.data(), 4);
    putBe32(out + 4, messageID);
    putBe16(out + 8, static_cast<std::uint16_t>(index));
    putBe16(out + 10, static_cast<std::uint16_t>(count));
}

void ChunkFramer::resendChunks(util::ByteView message, std::uint32_t messageID,
                               const std::vector<std::uint16_t>& chunks, const DatagramSink& send) {
    const std::size_t n = message.size();
    const std::size_t count = (n + maxChunkPayload - 1) / maxChunkPayload;
    if (n == 0 || count > maxSendChunkCount) return;
    std::array<std::uint8_t, maxChunkDatagram> chunk{};
    for (const std::size_t i : chunks) {
        if (i >= count) continue;
        const std::size_t offset = i * maxChunkPayload;
        const std::size_t len = std::min(maxChunkPayload, n - offset);
        writeChunkHeader(chunk.data(), messageID, i, count);
        std::memcpy(chunk.data() + chunkHeaderSize, message.data() + offset, len);
        send(util::ByteView(chunk.data(), chunkHeaderSize + len));
    }
}

void ChunkFramer::sendChunked(util::ByteView message, std::uint32_t messageID, const DatagramSink& send,
                              const PaceHook& pace) const {
    const std::size_t n = message.size();
    const std::size_t count = (n + maxChunkPayload - 1) / maxChunkPayload;
    if (n == 0 || count > maxSendChunkCount) return;
    const bool parityOn = count >= 2;
    const bool pacingOn = count > pacingThresholdChunks;

    std::array<std::uint8_t, maxChunkDatagram> chunk{};
    writeChunkHeader(chunk.data(), messageID, 0, count);

    // The parity payload is built in place behind its header; it never exceeds one chunk payload.
    std::array<std::uint8_t, maxParityDatagram> parity{};
    std::uint8_t* const parityPayload = parity.data() + fecHeaderSize;
    std::memcpy(parity.data(), fecMagic.data(), 4);
    putBe32(parity.data() + 4, messageID);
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
            lengthXor = static_cast<std::uint16_t>(lengthXor ^ static_cast<std::uint16_t>(len));
            ++groupLen;
            const bool last = i + 1 == count;
            if (groupLen == fecGroupSize || (last && groupLen >= 2)) {
                putBe16(parity.data() + 8, static_cast<std::uint16_t>(groupStart));
                putBe16(parity.data() + 10, static_cast<std::uint16_t>(groupLen));
                putBe16(parity.data() + 14, lengthXor);
                send(util::ByteView(parity.data(), fecHeaderSize + longest));
            }
        }
        if (pacingOn && i > 0 && i % fecGroupSize == 0 && pace) pace(pacingInterval);
    }
}

} // namespace tevorin::multicast
