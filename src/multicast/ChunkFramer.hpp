#pragma once
// Sender side of the multicast framing: turns one message into its datagram sequence (raw, already
// framed, or "FZMC" chunks with parity: one "FZFE" XOR per group of up to 8, or "FZRS" Reed-Solomon
// shards per block of up to 128) and owns the message-ID counter. The socket layer supplies the
// datagram sink and the pacing hook, so framing stays testable.
// Thread-safety: restart(), the ID counter and the parity settings are atomic; frame() is reentrant
// (no shared buffers) and reads the parity settings once per message.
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
    // xorGroups: one XOR parity per 8 chunks, what every receiver understands.
    enum class ParityScheme { xorGroups, reedSolomon, none };

    // One Reed-Solomon block of a message: `length` chunks from `start`, with `parity` shards.
    struct ReedSolomonBlock {
        std::size_t start = 0;
        std::size_t length = 0;
        std::size_t parity = 0;
        bool operator==(const ReedSolomonBlock&) const = default;
    };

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

    void setParityScheme(ParityScheme scheme) { scheme_.store(scheme, std::memory_order_relaxed); }
    ParityScheme parityScheme() const { return scheme_.load(std::memory_order_relaxed); }
    // Reed-Solomon parity shards per chunk, clamped to [0, 1]; not a number leaves it unchanged.
    void setParityShare(double share);
    double parityShare() const { return share_.load(std::memory_order_relaxed); }

    // The blocks of a message of `chunkCount` chunks (none below 2): at most 128 chunks each, sizes
    // spread evenly, each with clamp(ceil(length x share), 1, 32) parity shards.
    static std::vector<ReedSolomonBlock> planReedSolomon(std::size_t chunkCount, double share);

private:
    static void writeChunkHeader(std::uint8_t* out, std::uint32_t messageID, std::size_t index, std::size_t count);
    void sendChunked(util::ByteView message, std::uint32_t messageID, const DatagramSink& send,
                     const PaceHook& pace) const;

    static void sendReedSolomonParity(util::ByteView message, std::uint32_t messageID, std::size_t count,
                                      const ReedSolomonBlock& block, const DatagramSink& send);

    RandomSource random_;
    std::atomic<std::uint32_t> nextMessageID_{1};
    std::atomic<ParityScheme> scheme_{ParityScheme::xorGroups};
    std::atomic<double> share_{defaultParityShare};
};

} // namespace tevorin::multicast
