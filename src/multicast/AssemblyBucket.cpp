/*
 * Holds the chunks and parity of one message while it is being reassembled. Through slotOf_ and
 * slots_, storeChunk maps each chunk index to its bytes. A chunk that extends the contiguous
 * prefix goes into ordered_; any other chunk goes into a side block. takeMessage stitches these
 * together in index order and resets the chunk state. XOR parity blocks are found by group start
 * through parityAt_, and Reed-Solomon blocks by covered chunk through rsCover_. Storing a chunk
 * also counts it toward its Reed-Solomon block, which is closed once its data is whole.
 */
#include "multicast/AssemblyBucket.hpp"

#include "multicast/ChunkConstants.hpp"

#include <algorithm>

namespace tevorin::multicast {

AssemblyBucket::AssemblyBucket(std::uint32_t messageID, std::size_t chunkCount)
    : messageID_(messageID), slotOf_(std::min(chunkCount, maxReceiveChunkCount), absent) {}

util::ByteView AssemblyBucket::chunk(std::size_t index) const {
    if (!hasChunk(index)) return {};
    const Slot& s = slots_[slotOf_[index]];
    const util::Bytes& storage = s.block == inOrder ? ordered_ : blocks_[s.block];
    // The view points into live storage, and a later append to ordered_ may reallocate it.
    return util::ByteView(storage.data() + s.offset, s.length);
}

bool AssemblyBucket::storeChunk(std::size_t index, util::ByteView payload) {
    if (index >= slotOf_.size() || slotOf_[index] != absent) return false;
    // The largest payload so far; appendInOrder multiplies it by the chunk count to project the
    // whole message.
    longestPayload_ = std::max(longestPayload_, payload.size());
    slotOf_[index] = static_cast<std::uint16_t>(slots_.size());
    // Only the chunk right after the prefix goes in order. Example: with 0 and 1 stored, index 2
    // extends ordered_ and index 5 goes aside. After 2 to 4 arrive the prefix ends at 5, which is
    // already stored aside, so chunk 6 also goes aside.
    if (index == orderedCount_) {
        slots_.push_back(Slot{inOrder, ordered_.size(), payload.size()});
        appendInOrder(payload);
        ++orderedCount_;
    } else {
        appendToBlocks(payload);
    }
    totalBytes_ += payload.size();
    // rsCover_ stays empty until the first Reed-Solomon shard, so plain data chunks skip this.
    if (!rsCover_.empty() && rsCover_[index] != absent) {
        ReedSolomonParity& block = rsBlocks_[rsCover_[index]];
        ++block.dataPresent;
        // Whole data: the shards can never help.
        if (block.dataPresent == block.length) closeReedSolomonBlock(rsCover_[index]);
    }
    return true;
}

void AssemblyBucket::appendInOrder(util::ByteView payload) {
    const std::size_t needed = ordered_.size() + payload.size();
    if (needed > ordered_.capacity()) {
        std::size_t capacity = std::max(needed, ordered_.capacity() * 2);
        // Once an eighth of the projected message is here, size the buffer for all of it, so a
        // large message is not copied again by regrowth. A sender cannot make us reserve more
        // than eight times what it actually sent.
        const std::size_t projected = longestPayload_ * slotOf_.size();
        // Example: 1,360-byte payloads in a 100-chunk message project 136,000 bytes. The 13th
        // chunk brings 17,680 bytes, and 17,680 × 8 ≥ 136,000, so an append that needs room then
        // reserves the full 136,000.
        if ((totalBytes_ + payload.size()) * 8 >= projected) capacity = std::max(capacity, projected);
        ordered_.reserve(capacity);
    }
    ordered_.insert(ordered_.end(), payload.begin(), payload.end());
}

void AssemblyBucket::appendToBlocks(util::ByteView payload) {
    // A new block is opened when the current one cannot take the whole payload, so no block
    // reallocates and the offsets stored in slots_ stay valid.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < payload.size()) {
        // First block: one group's worth of this payload size; then doubling, capped: storage
        // stays within about twice what arrived.
        std::size_t capacity =
            blocks_.empty() ? payload.size() * fecGroupSize : std::min(blocks_.back().capacity() * 2, maxBlockBytes);
        // A payload larger than the computed size still gets a block that holds it whole.
        capacity = std::max(capacity, payload.size());
        blocks_.emplace_back().reserve(capacity);
    }
    util::Bytes& block = blocks_.back();
    slots_.push_back(Slot{blocks_.size() - 1, block.size(), payload.size()});
    block.insert(block.end(), payload.begin(), payload.end()); // within capacity: no reallocation
}

bool AssemblyBucket::addParityBlock(FECParityBlock block) {
    // A group must hold 2 to fecGroupSize chunks and end inside the clipped chunk count.
    if (block.groupLen < 2 || block.groupLen > fecGroupSize || block.groupStart + block.groupLen > slotOf_.size())
        return false;
    // The group-start index is allocated only with the first parity block, so a message without
    // parity never pays for it.
    if (parityAt_.empty()) parityAt_.assign(slotOf_.size(), absent);
    if (parityAt_[block.groupStart] != absent) return false;
    parityAt_[block.groupStart] = static_cast<std::uint16_t>(parityBlocks_.size());
    parityBytes_ += block.parityPayload.size();
    open_.push_back(true);
    parityBlocks_.push_back(std::move(block));
    return true;
}

std::vector<std::size_t> AssemblyBucket::openParityCovering(std::size_t index) const {
    std::vector<std::size_t> out;
    if (parityAt_.empty() || index >= parityAt_.size()) return out;
    // Only starts up to fecGroupSize - 1 below the index can reach it. Example: index 10 scans
    // starts 3 to 10 and keeps the open blocks whose groupStart + groupLen exceeds 10.
    for (std::size_t start = index >= fecGroupSize - 1 ? index - (fecGroupSize - 1) : 0; start <= index; ++start) {
        const auto block = parityAt_[start];
        if (block != absent && open_[block] && start + parityBlocks_[block].groupLen > index) out.push_back(block);
    }
    return out;
}

std::optional<std::size_t> AssemblyBucket::addReedSolomonShard(const ReedSolomonShard& header, util::ByteView shard) {
    const std::size_t count = slotOf_.size();
    // Rejects these headers: block length or parity count outside their limits, a shard index at
    // or past the parity count, a block past the clipped chunk count, and an empty shard or one
    // longer than a chunk payload.
    if (header.length < minRsBlockChunks || header.length > maxRsBlockChunks || header.parityCount == 0 ||
        header.parityCount > maxRsParity || header.index >= header.parityCount ||
        header.start + header.length > count || shard.empty() || shard.size() > maxChunkPayload)
        return std::nullopt;
    // Every shard must repeat the message length that the last newly created block announced.
    if (messageLength_ && *messageLength_ != header.messageLength) return std::nullopt;
    if (rsCover_.empty()) rsCover_.assign(count, absent);
    std::size_t blockIndex = rsCover_[header.start];
    if (blockIndex != absent) {
        const ReedSolomonParity& block = rsBlocks_[blockIndex];
        // A shard whose start falls inside a block, or whose geometry or size differs from that
        // block's first shard, is dropped.
        if (block.start != header.start || block.length != header.length || block.parityCount != header.parityCount ||
            block.shardLength != shard.size())
            return std::nullopt;
    } else {
        // A new block claims its chunks; one that overlaps an earlier block is not ours to believe.
        // Blocks are at least two chunks, so a message holds at most 2,048 of them.
        for (std::size_t i = header.start; i < header.start + header.length; ++i)
            if (rsCover_[i] != absent) return std::nullopt;
        blockIndex = rsBlocks_.size();
        ReedSolomonParity& block = rsBlocks_.emplace_back();
        block.start = header.start;
        block.length = header.length;
        block.parityCount = header.parityCount;
        block.shardLength = shard.size();
        block.shards.resize(header.parityCount);
        for (std::size_t i = header.start; i < header.start + header.length; ++i) {
            rsCover_[i] = static_cast<std::uint16_t>(blockIndex);
            // Chunks that arrived before the block's first shard are counted here; storeChunk
            // counts the ones that arrive later.
            if (hasChunk(i)) ++block.dataPresent;
        }
        // A block whose data is already whole is created closed. It still claims its chunk range,
        // but its shards are refused below.
        block.open = block.dataPresent < block.length;
        messageLength_ = header.messageLength;
    }
    ReedSolomonParity& block = rsBlocks_[blockIndex];
    // Duplicate shard indexes and shards for closed blocks are dropped before anything is counted.
    if (!block.open || !block.shards[header.index].empty()) return std::nullopt;
    block.shards[header.index].assign(shard.begin(), shard.end());
    ++block.shardsPresent;
    parityBytes_ += shard.size();
    return blockIndex;
}

std::optional<std::size_t> AssemblyBucket::reedSolomonBlockCovering(std::size_t index) const {
    if (index >= rsCover_.size() || rsCover_[index] == absent) return std::nullopt;
    return rsCover_[index];
}

bool AssemblyBucket::isReedSolomonDecodable(std::size_t blockIndex) const {
    if (blockIndex >= rsBlocks_.size()) return false;
    const ReedSolomonParity& block = rsBlocks_[blockIndex];
    // Example: a 10-chunk block with 7 chunks and 3 shards is decodable, but with all 10 chunks it
    // is not, since nothing is missing.
    return block.open && block.dataPresent < block.length && block.dataPresent + block.shardsPresent >= block.length;
}

void AssemblyBucket::closeReedSolomonBlock(std::size_t blockIndex) {
    if (blockIndex >= rsBlocks_.size()) return;
    ReedSolomonParity& block = rsBlocks_[blockIndex];
    block.open = false;
    for (auto& shard : block.shards) {
        parityBytes_ -= shard.size();
        // Swapping with an empty vector frees the capacity as well as the contents. parityBytes_
        // drops by the same amount, so heldBytes() reflects the release.
        util::Bytes().swap(shard);
    }
    block.shardsPresent = 0;
}

void AssemblyBucket::closeParityBlock(std::size_t blockIndex) {
    // XOR payloads stay stored and counted in parityBytes_; only the open flag changes.
    if (blockIndex < open_.size()) open_[blockIndex] = false;
}

util::Bytes AssemblyBucket::takeMessage() {
    // The in-order prefix is already the start of the message; append the rest in index order.
    util::Bytes message = std::move(ordered_);
    if (orderedCount_ < slotOf_.size()) {
        // totalBytes_ counts every chunk, including the moved prefix, so the appends below never
        // reallocate.
        message.reserve(totalBytes_);
        for (std::size_t index = orderedCount_; index < slotOf_.size(); ++index) {
            const util::ByteView payload = chunk(index);
            message.insert(message.end(), payload.begin(), payload.end());
        }
    }
    // A moved-from vector is only valid, not empty, so ordered_ is reset explicitly. Parity state,
    // Reed-Solomon blocks and the size of slotOf_ are left as they are.
    ordered_ = {};
    orderedCount_ = 0;
    blocks_.clear();
    slots_.clear();
    std::fill(slotOf_.begin(), slotOf_.end(), absent);
    totalBytes_ = 0;
    return message;
}

} // namespace tevorin::multicast
