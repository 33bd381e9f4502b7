/*
 * Takes one datagram at a time and turns it into either a delivered message or nothing. The
 * datagram's magic picks one of three handlers: chunk, XOR parity or Reed-Solomon shard. Each
 * handler checks the header, then files the datagram into an AssemblyBucket keyed by message ID.
 * It then runs recover() to rebuild what parity allows, and finalizeIfComplete() to hand back a
 * finished message. A delivered ID, through markDelivered(), discards every bucket at or before it
 * and makes later datagrams for those IDs stale. dropOldestBeyondCap() evicts whole buckets,
 * oldest first, whenever the held bytes pass maxHeldBytes.
 */
#include "multicast/ChunkReassembler.hpp"

#include "multicast/ChunkConstants.hpp"
#include "multicast/ReedSolomonCodec.hpp"

#include <algorithm>
#include <array>

namespace tevorin::multicast {

// Unsigned subtraction makes the order wrap. With reference 2 and id 0xFFFFFFFF, the distance is
// 3, so the ID counts as before. With reference 5 and id 10, it wraps to 2^32 - 5, which is
// outside the window, so the ID counts as after.
bool ChunkReassembler::isAtOrBefore(std::uint32_t id, std::uint32_t reference) {
    return static_cast<std::uint32_t>(reference - id) < messageIdWindow;
}

// The same distance as isAtOrBefore, except that a distance of 0 (the reference itself) is
// excluded.
bool ChunkReassembler::isStrictlyBefore(std::uint32_t id, std::uint32_t reference) {
    const std::uint32_t d = reference - id;
    return d >= 1 && d < messageIdWindow;
}

// Strict ">" means a header with no payload byte does not count, which matches the ">= size + 1"
// tests in ingest().
bool ChunkReassembler::isFramed(util::ByteView datagram) {
    return (datagram.size() > chunkHeaderSize && util::hasMagic(datagram, chunkMagic)) ||
           (datagram.size() > fecHeaderSize && util::hasMagic(datagram, fecMagic)) ||
           (datagram.size() > rsHeaderSize && util::hasMagic(datagram, rsMagic));
}

// With nothing delivered yet, no ID is stale.
bool ChunkReassembler::isStale(std::uint32_t id) const {
    return lastDeliveredMessageID_ && isAtOrBefore(id, *lastDeliveredMessageID_);
}

// Cleared first, so completedMessageID() describes only this call. The XOR parity magic is tested
// before the Reed-Solomon magic, and both before the chunk magic.
std::optional<util::Bytes> ChunkReassembler::ingest(util::ByteView datagram) {
    completedMessageID_.reset();
    if (datagram.size() >= fecHeaderSize + 1 && util::hasMagic(datagram, fecMagic)) return onParity(datagram);
    if (datagram.size() >= rsHeaderSize + 1 && util::hasMagic(datagram, rsMagic)) return onReedSolomon(datagram);
    if (datagram.size() >= chunkHeaderSize + 1 && util::hasMagic(datagram, chunkMagic)) return onChunk(datagram);
    // Anything without a recognised magic, or too short to hold its header plus one byte, is
    // passed through as a raw message. A framed datagram that fails validation yields nothing
    // instead.
    return util::Bytes(datagram.begin(), datagram.end());
}

// Chunk header: magic, then a big-endian 32-bit ID at byte 4, the 16-bit index at byte 8 and the
// 16-bit count at byte 10.
std::optional<util::Bytes> ChunkReassembler::onChunk(util::ByteView datagram) {
    const std::uint32_t id = util::readBe32(datagram, 4);
    const std::size_t index = util::readBe16(datagram, 8);
    const std::size_t count = util::readBe16(datagram, 10);
    const util::ByteView payload = datagram.subspan(chunkHeaderSize);
    // An empty payload passes these checks; only a payload longer than maxChunkPayload is refused.
    if (count == 0 || count > maxReceiveChunkCount || index >= count || payload.size() > maxChunkPayload || isStale(id))
        return std::nullopt;

    // A one-chunk message needs no bucket or parity and is returned at once.
    if (count == 1) {
        completedMessageID_ = id;
        if (!holdOlder_) markDelivered(id);
        return util::Bytes(payload.begin(), payload.end());
    }
    const auto idx = getOrCreateBucket(id, count, true);
    // A duplicate changes nothing, so it costs nothing further.
    if (!idx || !buckets_[*idx].storeChunk(index, payload)) return std::nullopt;
    // Both the XOR groups and the Reed-Solomon block that cover the new chunk are handed to
    // recover(), because this chunk may be the one they were waiting for.
    const auto rsBlock = buckets_[*idx].reedSolomonBlockCovering(index);
    recover(*idx, buckets_[*idx].openParityCovering(index), rsBlock);
    auto message = finalizeIfComplete(*idx);
    // The cap is enforced only when a message stays unfinished. A finalized bucket has already
    // been erased, so it holds nothing.
    if (!message) dropOldestBeyondCap();
    return message;
}

// Parity header: ID at byte 4, then the 16-bit group start, group length, chunk count and XOR of
// the payload lengths at bytes 8, 10, 12 and 14.
std::optional<util::Bytes> ChunkReassembler::onParity(util::ByteView datagram) {
    const std::uint32_t id = util::readBe32(datagram, 4);
    const std::size_t groupStart = util::readBe16(datagram, 8);
    const std::size_t groupLen = util::readBe16(datagram, 10);
    const std::size_t count = util::readBe16(datagram, 12);
    const std::uint16_t xorLen = util::readBe16(datagram, 14);
    const util::ByteView payload = datagram.subspan(fecHeaderSize);
    // Each group must cover 2 to fecGroupSize chunks and lie wholly inside the message.
    if (count < 2 || count > maxReceiveChunkCount || groupLen < 2 || groupLen > fecGroupSize ||
        groupStart + groupLen > count || payload.size() > maxChunkPayload || isStale(id)) {
        return std::nullopt;
    }
    const auto idx = getOrCreateBucket(id, count);
    if (!idx || !buckets_[*idx].addParityBlock(
                    FECParityBlock{groupStart, groupLen, xorLen, util::Bytes(payload.begin(), payload.end())}))
        return std::nullopt;
    // Recovery starts from the last entry of parityBlocks(), the block this datagram carried.
    recover(*idx, {buckets_[*idx].parityBlocks().size() - 1});
    auto message = finalizeIfComplete(*idx);
    if (!message) dropOldestBeyondCap();
    return message;
}

// Shard header: ID at byte 4, the 16-bit count at byte 8, the 16-bit block start at byte 10, one
// byte each for length, parity count and shard index at bytes 12 to 14, and the 32-bit message
// length at byte 16.
std::optional<util::Bytes> ChunkReassembler::onReedSolomon(util::ByteView datagram) {
    const std::uint32_t id = util::readBe32(datagram, 4);
    const std::size_t count = util::readBe16(datagram, 8);
    AssemblyBucket::ReedSolomonShard header;
    header.start = util::readBe16(datagram, 10);
    header.length = datagram[12];
    header.parityCount = datagram[13];
    header.index = datagram[14];
    header.messageLength = util::readBe32(datagram, 16);
    const util::ByteView shard = datagram.subspan(rsHeaderSize);
    if (count < minRsBlockChunks || count > maxReceiveChunkCount || header.length < minRsBlockChunks ||
        header.length > maxRsBlockChunks || header.parityCount == 0 || header.parityCount > maxRsParity ||
        header.index >= header.parityCount || header.start + header.length > count || shard.size() > maxChunkPayload ||
        isStale(id))
        return std::nullopt;
    // The length must need exactly `count` chunks, and the shard is the block's first chunk, padded.
    const std::size_t n = header.messageLength;
    // If maxChunkPayload is 1,360 and count is 3, n must lie in (2,720, 4,080]. With n = 3,000 and
    // start 2, the shard must then be 3,000 - 2,720 = 280 bytes. Since start < count and n >
    // (count - 1) x maxChunkPayload, the subtraction cannot wrap.
    if (n <= (count - 1) * maxChunkPayload || n > count * maxChunkPayload ||
        shard.size() != std::min(maxChunkPayload, n - header.start * maxChunkPayload))
        return std::nullopt;
    const auto idx = getOrCreateBucket(id, count);
    if (!idx) return std::nullopt;
    const auto block = buckets_[*idx].addReedSolomonShard(header, shard);
    if (!block) return std::nullopt;
    recover(*idx, {}, block);
    auto message = finalizeIfComplete(*idx);
    if (!message) dropOldestBeyondCap();
    return message;
}

// Searches the buckets in order for the ID. A matching count reuses that bucket. A mismatch is
// refused, except that a chunk replaces a bucket holding only parity, as the header explains.
std::optional<std::size_t> ChunkReassembler::getOrCreateBucket(std::uint32_t msgID, std::size_t chunkCount,
                                                               bool forChunk) {
    if (chunkCount == 0 || chunkCount > maxReceiveChunkCount) return std::nullopt;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        if (buckets_[i].messageID() == msgID) {
            if (buckets_[i].chunkCount() == chunkCount) return i;
            if (!forChunk || buckets_[i].receivedChunks() > 0) return std::nullopt;
            buckets_.erase(buckets_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // At maxBuckets the oldest bucket goes. The new one is always appended, so its index is the
    // last one.
    if (buckets_.size() >= maxBuckets) buckets_.erase(buckets_.begin());
    buckets_.emplace_back(msgID, chunkCount);
    return buckets_.size() - 1;
}

std::size_t ChunkReassembler::heldBytes() const {
    std::size_t held = 0;
    for (const auto& bucket : buckets_)
        held += bucket.heldBytes();
    return held;
}

// Keeps a running total, subtracting each evicted bucket rather than summing again. This loop may
// evict the very bucket the caller just filled.
void ChunkReassembler::dropOldestBeyondCap() {
    for (std::size_t held = heldBytes(); held > maxHeldBytes && !buckets_.empty();) {
        held -= buckets_.front().heldBytes();
        buckets_.erase(buckets_.begin());
    }
}

// An index past the end returns early. This also covers a caller whose bucket was evicted.
void ChunkReassembler::recover(std::size_t bucketIdx, std::vector<std::size_t> blocks,
                               std::optional<std::size_t> rsBlock) {
    if (bucketIdx >= buckets_.size()) return;
    AssemblyBucket& bucket = buckets_[bucketIdx];
    std::vector<std::size_t> rsBlocks;
    if (rsBlock && bucket.isReedSolomonDecodable(*rsBlock)) rsBlocks.push_back(*rsBlock);
    // Each rebuilt chunk may complete another group that covers it (at most eight more to look at)
    // or the Reed-Solomon block that covers it. A block decodes once, so this ends.
    const auto rebuiltChunk = [&](std::size_t index) {
        const auto next = bucket.openParityCovering(index);
        blocks.insert(blocks.end(), next.begin(), next.end());
        if (const auto rs = bucket.reedSolomonBlockCovering(index); rs && bucket.isReedSolomonDecodable(*rs))
            rsBlocks.push_back(*rs);
    };
    // Works through a stack. All pending XOR groups are drained, each possibly adding more, before
    // one Reed-Solomon block is decoded.
    while (!blocks.empty() || !rsBlocks.empty()) {
        if (!blocks.empty()) {
            const std::size_t block = blocks.back();
            blocks.pop_back();
            if (const auto rebuilt = rebuildFrom(bucket, block)) rebuiltChunk(*rebuilt);
            continue;
        }
        const std::size_t rs = rsBlocks.back();
        rsBlocks.pop_back();
        for (const std::size_t index : decodeReedSolomon(bucket, rs))
            rebuiltChunk(index);
    }
}

// Lines up k source rows for the codec. Present chunk i is row i, and parity shard j is row k + j.
// Only as many parity shards are taken, in shard order, as there are missing chunks.
std::vector<std::size_t> ChunkReassembler::decodeReedSolomon(AssemblyBucket& bucket, std::size_t blockIndex) {
    if (!bucket.isReedSolomonDecodable(blockIndex) || !bucket.messageLength()) return {};
    const ReedSolomonParity& block = bucket.reedSolomonBlocks()[blockIndex];
    const std::size_t k = block.length;
    const std::size_t shardLength = block.shardLength;
    std::array<std::size_t, maxRsBlockChunks> rows{};
    std::array<const std::uint8_t*, maxRsBlockChunks> sources{};
    std::array<std::size_t, maxRsBlockChunks> missing{};
    std::size_t used = 0, lost = 0;
    // Present chunks shorter than the shard (the message's last, or a hostile one) are padded here.
    std::size_t shortChunks = 0;
    for (std::size_t i = 0; i < k; ++i)
        shortChunks += bucket.hasChunk(block.start + i) && bucket.chunk(block.start + i).size() < shardLength ? 1 : 0;
    util::Bytes padded;
    padded.reserve(shortChunks * shardLength);
    for (std::size_t i = 0; i < k; ++i) {
        if (!bucket.hasChunk(block.start + i)) {
            missing[lost++] = i;
            continue;
        }
        const util::ByteView chunk = bucket.chunk(block.start + i);
        rows[used] = i;
        if (chunk.size() >= shardLength) {
            sources[used++] = chunk.data();
        } else {
            const std::size_t at = padded.size();
            padded.insert(padded.end(), chunk.begin(), chunk.end());
            padded.resize(at + shardLength, 0);
            sources[used++] = padded.data() + at; // reserved up front: never moves
        }
    }
    // Shards that were never received are empty and skipped. The loop stops once k rows are
    // filled.
    for (std::size_t j = 0; j < block.parityCount && used < k; ++j) {
        if (block.shards[j].empty()) continue;
        rows[used] = k + j;
        sources[used++] = block.shards[j].data();
    }
    util::Bytes rebuilt(lost * shardLength);
    std::array<std::uint8_t*, maxRsBlockChunks> out{};
    for (std::size_t n = 0; n < lost; ++n)
        out[n] = rebuilt.data() + n * shardLength;
    // Fewer than k usable rows means the block cannot be solved, so the codec is not called.
    const bool decoded =
        used == k && ReedSolomonCodec::reconstruct(std::span(rows.data(), k), std::span(sources.data(), k), shardLength,
                                                   std::span(missing.data(), lost), std::span(out.data(), lost));
    // Copied out before the block is closed, since later code must not touch `block`.
    const std::size_t start = block.start;
    const std::size_t messageLength = *bucket.messageLength();
    bucket.closeReedSolomonBlock(blockIndex); // `block` is not used past here
    std::vector<std::size_t> stored;
    // The block was closed whether or not decoding worked, so a failed block is never tried again.
    if (!decoded) return stored;
    // With a message length of 3,000 and a 1,360-byte payload, rebuilt index 1 keeps 1,360 bytes
    // and index 2 keeps 280. Only chunks that storeChunk() accepts are reported as rebuilt.
    for (std::size_t n = 0; n < lost; ++n) {
        const std::size_t index = start + missing[n];
        // Every chunk but the last is full; the message length gives the last one's true size.
        const std::size_t length = std::min(maxChunkPayload, messageLength - index * maxChunkPayload);
        if (bucket.storeChunk(index, util::ByteView(out[n], std::min(length, shardLength)))) stored.push_back(index);
    }
    return stored;
}

// XOR recovery works only when exactly one chunk of the group is absent. The group's payloads and
// lengths are XORed with the parity to yield the missing chunk.
std::optional<std::size_t> ChunkReassembler::rebuildFrom(AssemblyBucket& bucket, std::size_t blockIndex) {
    if (!bucket.isParityOpen(blockIndex)) return std::nullopt;
    const FECParityBlock& block = bucket.parityBlocks()[blockIndex];
    const std::size_t end = block.groupStart + block.groupLen;
    std::uint16_t lengthXor = 0;
    std::size_t missing = 0;
    std::size_t missingIndex = 0;
    for (std::size_t i = block.groupStart; i < end; ++i) {
        if (bucket.hasChunk(i)) {
            lengthXor = static_cast<std::uint16_t>(lengthXor ^ static_cast<std::uint16_t>(bucket.chunk(i).size()));
        } else {
            ++missing;
            missingIndex = i;
        }
    }
    // A full group has nothing left to repair, so it is closed. With two or more chunks missing,
    // the block stays open for a later chunk.
    if (missing == 0) bucket.closeParityBlock(blockIndex);
    if (missing != 1) return std::nullopt;
    // The present chunks' lengths cancel out, leaving the missing one's. For lengths 1,360, 1,360
    // and 500, xorPayloadLen is 500. If the first chunk is missing, lengthXor is 1,360 ^ 500, so m
    // is 1,360.
    const std::size_t m = static_cast<std::uint16_t>(block.xorPayloadLen ^ lengthXor);
    // The length comes from the sender: never read past the parity or any chunk we hold.
    if (m == 0 || m > block.parityPayload.size()) return std::nullopt;
    // Present chunks shorter than m contribute only their own bytes, which acts as zero padding.
    util::Bytes rebuilt(block.parityPayload.begin(), block.parityPayload.begin() + static_cast<std::ptrdiff_t>(m));
    for (std::size_t i = block.groupStart; i < end; ++i) {
        if (i == missingIndex) continue;
        const util::ByteView present = bucket.chunk(i);
        const std::size_t n = std::min(present.size(), m);
        for (std::size_t k = 0; k < n; ++k)
            rebuilt[k] ^= present[k];
    }
    // Closed before storing, and the index is returned whether or not the store took it.
    bucket.closeParityBlock(blockIndex);
    bucket.storeChunk(missingIndex, rebuilt);
    return missingIndex;
}

// On completion, the message is moved out and its bucket erased, so any later bucket index is
// shifted. Callers use only the returned message.
std::optional<util::Bytes> ChunkReassembler::finalizeIfComplete(std::size_t bucketIdx) {
    if (bucketIdx >= buckets_.size() || !buckets_[bucketIdx].isComplete()) return std::nullopt;
    const std::uint32_t id = buckets_[bucketIdx].messageID();
    util::Bytes message = buckets_[bucketIdx].takeMessage();
    buckets_.erase(buckets_.begin() + static_cast<std::ptrdiff_t>(bucketIdx));
    completedMessageID_ = id;
    // Older incomplete messages can no longer be delivered in order; newer ones keep assembling.
    if (!holdOlder_) markDelivered(id);
    return message;
}

// Discards every bucket in the window at or before `id`, including the one just completed. It also
// makes isStale() refuse their later datagrams.
void ChunkReassembler::markDelivered(std::uint32_t id) {
    lastDeliveredMessageID_ = id;
    std::erase_if(buckets_, [id](const AssemblyBucket& b) { return isAtOrBefore(b.messageID(), id); });
}

// The lookup is by exact ID. Indexes fit 16 bits because counts are bounded by
// maxReceiveChunkCount.
std::optional<std::vector<std::uint16_t>> ChunkReassembler::missingChunks(std::uint32_t id) const {
    const auto bucket =
        std::find_if(buckets_.begin(), buckets_.end(), [id](const AssemblyBucket& b) { return b.messageID() == id; });
    if (bucket == buckets_.end()) return std::nullopt;
    std::vector<std::uint16_t> missing;
    for (std::size_t i = 0; i < bucket->chunkCount(); ++i)
        if (!bucket->hasChunk(i)) missing.push_back(static_cast<std::uint16_t>(i));
    return missing;
}

// Only the bucket is dropped. Since nothing is marked delivered, later datagrams with this ID
// start a fresh bucket.
void ChunkReassembler::abandon(std::uint32_t id) {
    std::erase_if(buckets_, [id](const AssemblyBucket& b) { return b.messageID() == id; });
}

} // namespace tevorin::multicast
