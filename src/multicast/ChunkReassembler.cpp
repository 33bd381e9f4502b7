#include "multicast/ChunkReassembler.hpp"

#include "multicast/ChunkConstants.hpp"

#include <algorithm>

namespace tevorin::multicast {

bool ChunkReassembler::isAtOrBefore(std::uint32_t id, std::uint32_t reference) {
    return static_cast<std::uint32_t>(reference - id) < messageIdWindow;
}

bool ChunkReassembler::isStrictlyBefore(std::uint32_t id, std::uint32_t reference) {
    const std::uint32_t d = reference - id;
    return d >= 1 && d < messageIdWindow;
}

bool ChunkReassembler::isFramed(util::ByteView datagram) {
    return (datagram.size() > chunkHeaderSize && util::hasMagic(datagram, chunkMagic)) ||
           (datagram.size() > fecHeaderSize && util::hasMagic(datagram, fecMagic)) ||
           (datagram.size() > rsHeaderSize && util::hasMagic(datagram, rsMagic));
}

bool ChunkReassembler::isStale(std::uint32_t id) const {
    return lastDeliveredMessageID_ && isAtOrBefore(id, *lastDeliveredMessageID_);
}

std::optional<util::Bytes> ChunkReassembler::ingest(util::ByteView datagram) {
    completedMessageID_.reset();
    if (datagram.size() >= fecHeaderSize + 1 && util::hasMagic(datagram, fecMagic)) return onParity(datagram);
    if (datagram.size() >= chunkHeaderSize + 1 && util::hasMagic(datagram, chunkMagic)) return onChunk(datagram);
    return util::Bytes(datagram.begin(), datagram.end());
}

std::optional<util::Bytes> ChunkReassembler::onChunk(util::ByteView datagram) {
    const std::uint32_t id = util::readBe32(datagram, 4);
    const std::size_t index = util::readBe16(datagram, 8);
    const std::size_t count = util::readBe16(datagram, 10);
    const util::ByteView payload = datagram.subspan(chunkHeaderSize);
    if (count == 0 || count > maxReceiveChunkCount || index >= count || payload.size() > maxChunkPayload || isStale(id))
        return std::nullopt;

    if (count == 1) {
        completedMessageID_ = id;
        if (!holdOlder_) markDelivered(id);
        return util::Bytes(payload.begin(), payload.end());
    }
    const auto idx = getOrCreateBucket(id, count);
    // A duplicate changes nothing, so it costs nothing further.
    if (!idx || !buckets_[*idx].storeChunk(index, payload)) return std::nullopt;
    recover(*idx, buckets_[*idx].openParityCovering(index));
    auto message = finalizeIfComplete(*idx);
    if (!message) dropOldestBeyondCap();
    return message;
}

std::optional<util::Bytes> ChunkReassembler::onParity(util::ByteView datagram) {
    const std::uint32_t id = util::readBe32(datagram, 4);
    const std::size_t groupStart = util::readBe16(datagram, 8);
    const std::size_t groupLen = util::readBe16(datagram, 10);
    const std::size_t count = util::readBe16(datagram, 12);
    const std::uint16_t xorLen = util::readBe16(datagram, 14);
    const util::ByteView payload = datagram.subspan(fecHeaderSize);
    if (count < 2 || count > maxReceiveChunkCount || groupLen < 2 || groupLen > fecGroupSize ||
        groupStart + groupLen > count || payload.size() > maxChunkPayload || isStale(id)) {
        return std::nullopt;
    }
    const auto idx = getOrCreateBucket(id, count);
    if (!idx || !buckets_[*idx].addParityBlock(
                    FECParityBlock{groupStart, groupLen, xorLen, util::Bytes(payload.begin(), payload.end())}))
        return std::nullopt;
    recover(*idx, {buckets_[*idx].parityBlocks().size() - 1});
    auto message = finalizeIfComplete(*idx);
    if (!message) dropOldestBeyondCap();
    return message;
}

std::optional<std::size_t> ChunkReassembler::getOrCreateBucket(std::uint32_t msgID, std::size_t chunkCount) {
    if (chunkCount == 0 || chunkCount > maxReceiveChunkCount) return std::nullopt;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        if (buckets_[i].messageID() == msgID) {
            if (buckets_[i].chunkCount() == chunkCount) return i;
            return std::nullopt;
        }
    }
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

void ChunkReassembler::dropOldestBeyondCap() {
    for (std::size_t held = heldBytes(); held > maxHeldBytes && !buckets_.empty();) {
        held -= buckets_.front().heldBytes();
        buckets_.erase(buckets_.begin());
    }
}

void ChunkReassembler::recover(std::size_t bucketIdx, std::vector<std::size_t> blocks) {
    if (bucketIdx >= buckets_.size()) return;
    AssemblyBucket& bucket = buckets_[bucketIdx];
    // Each rebuilt chunk may complete another group that covers it: at most eight more to look at.
    while (!blocks.empty()) {
        const std::size_t block = blocks.back();
        blocks.pop_back();
        if (const auto rebuilt = rebuildFrom(bucket, block)) {
            const auto next = bucket.openParityCovering(*rebuilt);
            blocks.insert(blocks.end(), next.begin(), next.end());
        }
    }
}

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
    if (missing == 0) bucket.closeParityBlock(blockIndex);
    if (missing != 1) return std::nullopt;
    const std::size_t m = static_cast<std::uint16_t>(block.xorPayloadLen ^ lengthXor);
    // The length comes from the sender: never read past the parity or any chunk we hold.
    if (m == 0 || m > block.parityPayload.size()) return std::nullopt;
    util::Bytes rebuilt(block.parityPayload.begin(), block.parityPayload.begin() + static_cast<std::ptrdiff_t>(m));
    for (std::size_t i = block.groupStart; i < end; ++i) {
        if (i == missingIndex) continue;
        const util::ByteView present = bucket.chunk(i);
        const std::size_t n = std::min(present.size(), m);
        for (std::size_t k = 0; k < n; ++k)
            rebuilt[k] ^= present[k];
    }
    bucket.closeParityBlock(blockIndex);
    bucket.storeChunk(missingIndex, rebuilt);
    return missingIndex;
}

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

void ChunkReassembler::markDelivered(std::uint32_t id) {
    lastDeliveredMessageID_ = id;
    std::erase_if(buckets_, [id](const AssemblyBucket& b) { return isAtOrBefore(b.messageID(), id); });
}

std::optional<std::vector<std::uint16_t>> ChunkReassembler::missingChunks(std::uint32_t id) const {
    const auto bucket =
        std::find_if(buckets_.begin(), buckets_.end(), [id](const AssemblyBucket& b) { return b.messageID() == id; });
    if (bucket == buckets_.end()) return std::nullopt;
    std::vector<std::uint16_t> missing;
    for (std::size_t i = 0; i < bucket->chunkCount(); ++i)
        if (!bucket->hasChunk(i)) missing.push_back(static_cast<std::uint16_t>(i));
    return missing;
}

void ChunkReassembler::abandon(std::uint32_t id) {
    std::erase_if(buckets_, [id](const AssemblyBucket& b) { return b.messageID() == id; });
}

} // namespace tevorin::multicast
