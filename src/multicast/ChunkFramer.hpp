#pragma once
// Sender side of the multicast framing: turns one message into its datagram sequence (raw, already
// framed, or "FZMC" chunks with one "FZFE" XOR parity per group of up to 8) and owns the message-ID
// counter. The socket layer supplies the datagram sink and the pacing hook, so framing stays testable.
// Thread-safety: restart() and the ID counter are atomic; frame() is reentrant (no shared buffers).
#include "multicast/ChunkConstants.hpp"
#include "util/ByteOrder.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace tevorin::multicast {

class ChunkFramer {
public:
    // Uniform 32-bit random values (the platform's secure random source in production).
    using RandomSource = std::function<std::uint32_t()>;
    // Sends one datagram; the span is only valid during the call.
    using DatagramSink = std::function<void(util::ByteView datagram)>;
    // Called where the sender must pause between chunk groups of a long message.
    using PaceHook = std::function<void(std::chrono::microseconds pause)>;

    enum class Framing { alreadyFramed, chunked, raw };

    explicit ChunkFramer(RandomSource random);

    static Framing chooseFraming(util::ByteView message);

    // Emits the datagrams of one message in order; returns how it was framed. A chunked message
    // that is empty or needs more than 65,535 chunks consumes an ID and emits nothing.
    // `chunkAlways`: a message that would go raw is chunked too, so that it has an ID (to be tagged).
    Framing frame(util::ByteView message, const DatagramSink& send, const PaceHook& pace, bool chunkAlways = false);

    // The chunk datagrams `chunks` of a message already sent under `messageID`, again, in that order.
    static void resendChunks(util::ByteView message, std::uint32_t messageID, const std::vector<std::uint16_t>& chunks,
                             const DatagramSink& send);

    // On every sender start: the next ID becomes a random value in [1, 2^32 - 1].
    void restart();
    std::uint32_t nextMessageID() const { return nextMessageID_.load(std::memory_order_relaxed); }

private:
    static void writeChunkHeader(std::uint8_t* out, std::uint32_t messageID, std::size_t index, std::size_t count);
    void sendChunked(util::ByteView message, std::uint32_t messageID, const DatagramSink& send,
                     const PaceHook& pace) const;

    RandomSource random_;
    std::atomic<std::uint32_t> nextMessageID_{1};
};

} // namespace tevorin::multicast
