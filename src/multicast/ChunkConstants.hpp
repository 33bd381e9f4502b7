#pragma once
// Sizes and magics of the multicast chunk and parity framing, shared by sender and receiver.
#include "util/ByteOrder.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tevorin::multicast {

inline constexpr util::Magic chunkMagic = util::makeMagic("FZMC");
inline constexpr util::Magic fecMagic = util::makeMagic("FZFE");
// A message's authentication tag: magic, message ID, the first 16 bytes of its HMAC-SHA256.
inline constexpr util::Magic authMagic = util::makeMagic("FZMA");
inline constexpr std::size_t authTagSize = 16;
inline constexpr std::size_t authDatagramSize = 8 + authTagSize;
inline constexpr std::size_t chunkHeaderSize = 12;
inline constexpr std::size_t fecHeaderSize = 16;
inline constexpr std::size_t fecGroupSize = 8;
inline constexpr std::size_t maxChunkPayload = 1360;
// A message of this size or less that is not video goes out as one raw datagram.
inline constexpr std::size_t directSendLimit = 1472;
// Chunk counts the 16-bit field can carry (sender) and that a receiver will assemble.
inline constexpr std::size_t maxSendChunkCount = 65535;
inline constexpr std::size_t maxReceiveChunkCount = 4096;
// IDs within this distance at or before the last delivered one are stale.
inline constexpr std::uint32_t messageIdWindow = 4096;
inline constexpr std::size_t maxBuckets = 10;
// What unfinished messages may hold together (chunks and parity) before the oldest go.
inline constexpr std::size_t maxHeldBytes = 32u << 20;
// Messages above this many chunks are paced after every group of chunks.
inline constexpr std::size_t pacingThresholdChunks = 16;
inline constexpr std::chrono::microseconds pacingInterval{40};

inline constexpr std::size_t maxChunkDatagram = chunkHeaderSize + maxChunkPayload;
inline constexpr std::size_t maxParityDatagram = fecHeaderSize + maxChunkPayload;

// Reed-Solomon parity ("FZRS"): blocks of up to 128 chunks, each with up to 32 parity shards that
// together repair any losses up to their number. Older receivers deliver it raw and it is ignored.
inline constexpr util::Magic rsMagic = util::makeMagic("FZRS");
inline constexpr std::size_t rsHeaderSize = 20;
inline constexpr std::size_t minRsBlockChunks = 2;
inline constexpr std::size_t maxRsBlockChunks = 128;
inline constexpr std::size_t maxRsParity = 32;
// Parity shards per block as a share of its chunks, unless the sender is told otherwise.
inline constexpr double defaultParityShare = 0.125;
inline constexpr std::size_t maxRsDatagram = rsHeaderSize + maxChunkPayload;
// The Cauchy rows of a block must stay distinct within GF(2^8).
static_assert(maxRsBlockChunks + maxRsParity <= 256);

static_assert(maxChunkDatagram <= directSendLimit && maxParityDatagram <= directSendLimit &&
                  maxRsDatagram <= directSendLimit,
              "every framed datagram must fit the transport's largest datagram payload");

} // namespace tevorin::multicast
