#pragma once
// Receiver side of the multicast framing: classifies datagrams, reassembles chunked messages that
// arrive out of order, duplicated or with a loss per group repaired from XOR parity, and delivers
// each message whole, in completion order.
// Thread-safety: not thread-safe; one instance per receive thread, touched only by that thread.
#include "multicast/AssemblyBucket.hpp"
#include "util/ByteOrder.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tevorin::multicast {

class ChunkReassembler {
public:
    // One datagram in; the message it completes (or the raw datagram itself) out, else nothing.
    std::optional<util::Bytes> ingest(util::ByteView datagram);

    std::optional<std::size_t> getOrCreateBucket(std::uint32_t msgID, std::size_t chunkCount);
    void attemptFECRecovery(std::size_t bucketIdx);
    std::optional<util::Bytes> finalizeIfComplete(std::size_t bucketIdx);

    const std::vector<AssemblyBucket>& buckets() const { return buckets_; }
    std::optional<std::uint32_t> lastDeliveredMessageID() const { return lastDeliveredMessageID_; }

    // Wrapping 32-bit order within a 4,096-ID window.
    static bool isAtOrBefore(std::uint32_t id, std::uint32_t reference);
    static bool isStrictlyBefore(std::uint32_t id, std::uint32_t reference);

private:
    std::optional<util::Bytes> onChunk(util::ByteView datagram);
    std::optional<util::Bytes> onParity(util::ByteView datagram);
    bool isStale(std::uint32_t id) const;

    std::vector<AssemblyBucket> buckets_; // oldest first, at most maxBuckets
    std::optional<std::uint32_t> lastDeliveredMessageID_;
};

} // namespace tevorin::multicast
