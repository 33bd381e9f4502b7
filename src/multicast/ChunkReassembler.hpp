#pragma once
// Receiver side of the multicast framing: classifies datagrams, reassembles chunked messages that
// arrive out of order, duplicated or with losses repaired from parity (one per group from XOR, up
// to a block's shard count from Reed-Solomon), and delivers each message whole, in completion order.
// What any sender can make it do is bounded: payloads of at most 1,360 bytes, parity groups of at
// most 8, Reed-Solomon blocks of at most 128 chunks decoded at most once each, at most 32 MiB held
// (the oldest messages go first), and a few parity blocks looked at per datagram, none for a duplicate.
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

    // `forChunk`: a chunk whose count disagrees with a bucket that holds parity only takes its
    // place, so one forged parity datagram cannot hold a message's ID against its own chunks.
    std::optional<std::size_t> getOrCreateBucket(std::uint32_t msgID, std::size_t chunkCount, bool forChunk = false);
    // Rebuilds what the XOR `blocks` and the Reed-Solomon block `rsBlock` can, and in turn what the
    // blocks covering each rebuilt chunk can.
    void recover(std::size_t bucketIdx, std::vector<std::size_t> blocks, std::optional<std::size_t> rsBlock = {});
    std::optional<util::Bytes> finalizeIfComplete(std::size_t bucketIdx);
    std::size_t heldBytes() const;

    const std::vector<AssemblyBucket>& buckets() const { return buckets_; }
    std::optional<std::uint32_t> lastDeliveredMessageID() const { return lastDeliveredMessageID_; }
    // The ID of the chunked message the last ingest() returned; none after a raw datagram.
    std::optional<std::uint32_t> completedMessageID() const { return completedMessageID_; }

    // For an owner that puts messages back in order while it waits for repairs: a completed message
    // neither counts as delivered nor discards older unfinished ones until markDelivered().
    void setHoldOlder(bool hold) { holdOlder_ = hold; }
    void markDelivered(std::uint32_t id);
    // The chunk indexes a message still lacks; none when nothing of it is held.
    std::optional<std::vector<std::uint16_t>> missingChunks(std::uint32_t id) const;
    void abandon(std::uint32_t id);

    // A chunk, XOR parity or Reed-Solomon parity datagram (one that carries a message ID).
    static bool isFramed(util::ByteView datagram);

    // Wrapping 32-bit order within a 4,096-ID window.
    static bool isAtOrBefore(std::uint32_t id, std::uint32_t reference);
    static bool isStrictlyBefore(std::uint32_t id, std::uint32_t reference);

private:
    std::optional<util::Bytes> onChunk(util::ByteView datagram);
    std::optional<util::Bytes> onParity(util::ByteView datagram);
    std::optional<util::Bytes> onReedSolomon(util::ByteView datagram);
    bool isStale(std::uint32_t id) const;
    // The one chunk a block rebuilds, if its group lacks exactly one.
    std::optional<std::size_t> rebuildFrom(AssemblyBucket& bucket, std::size_t blockIndex);
    // The chunks a decodable Reed-Solomon block rebuilds (all its missing ones); closes the block.
    std::vector<std::size_t> decodeReedSolomon(AssemblyBucket& bucket, std::size_t blockIndex);
    void dropOldestBeyondCap();

    std::vector<AssemblyBucket> buckets_; // oldest first, at most maxBuckets
    std::optional<std::uint32_t> lastDeliveredMessageID_;
    std::optional<std::uint32_t> completedMessageID_;
    bool holdOlder_ = false;
};

} // namespace tevorin::multicast
