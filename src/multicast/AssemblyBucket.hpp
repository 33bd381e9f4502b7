#pragma once
// One message being reassembled. Chunks that arrive in index order (the normal case) are appended to
// one buffer that becomes the message itself, so each byte is copied once; chunks that arrive out of
// order wait in side blocks and are appended at completion. Memory follows what actually arrived,
// not what the header announces: a 4,096-chunk announcement costs an 8 KB index, and the message
// buffer is sized for the announced total only once an eighth of it has arrived.
// Thread-safety: not thread-safe; owned by one ChunkReassembler.
#include "multicast/FECParityBlock.hpp"
#include "multicast/ReedSolomonParity.hpp"
#include "util/ByteOrder.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tevorin::multicast {

class AssemblyBucket {
public:
    AssemblyBucket(std::uint32_t messageID, std::size_t chunkCount);

    std::uint32_t messageID() const { return messageID_; }
    std::size_t chunkCount() const { return slotOf_.size(); }
    std::size_t receivedChunks() const { return slots_.size(); }
    std::size_t totalBytes() const { return totalBytes_; }
    bool isComplete() const { return receivedChunks() == chunkCount(); }

    bool hasChunk(std::size_t index) const { return index < slotOf_.size() && slotOf_[index] != absent; }
    // The stored payload, or an empty view when absent. Invalidated by the next storeChunk().
    util::ByteView chunk(std::size_t index) const;
    // Stores a payload at an absent index; false (and no change) for duplicates or bad indexes.
    bool storeChunk(std::size_t index, util::ByteView payload);

    const std::vector<FECParityBlock>& parityBlocks() const { return parityBlocks_; }
    // Keeps the first block per group start, for groups of 2 to 8 chunks inside the message; false
    // when ignored. So at most one block per chunk is kept, and the blocks that can cover a chunk
    // are at most eight, found without a search.
    bool addParityBlock(FECParityBlock block);
    // The open blocks whose group holds `index`: those that may rebuild it or use it. At most eight.
    std::vector<std::size_t> openParityCovering(std::size_t index) const;
    bool isParityOpen(std::size_t blockIndex) const { return blockIndex < open_.size() && open_[blockIndex]; }
    // A block whose group is full (or was used) never helps again.
    void closeParityBlock(std::size_t blockIndex);
    // One "FZRS" shard, already checked against the message's chunk count. The first shard of a block
    // fixes its header, and the first shard of the message its length; a shard that disagrees,
    // overlaps another block, repeats an index or comes when the block no longer needs help is
    // ignored (nullopt). Otherwise the block's index.
    struct ReedSolomonShard {
        std::size_t start = 0;
        std::size_t length = 0;
        std::size_t parityCount = 0;
        std::size_t index = 0;
        std::size_t messageLength = 0;
    };
    std::optional<std::size_t> addReedSolomonShard(const ReedSolomonShard& header, util::ByteView shard);
    const std::vector<ReedSolomonParity>& reedSolomonBlocks() const { return rsBlocks_; }
    // The block covering `index`, if any: blocks never overlap, so there is at most one.
    std::optional<std::size_t> reedSolomonBlockCovering(std::size_t index) const;
    // True once the block holds as many shards as it has chunks while some of its data is missing.
    bool isReedSolomonDecodable(std::size_t block) const;
    // Closes the block and releases its shards.
    void closeReedSolomonBlock(std::size_t block);
    // The message length the first Reed-Solomon shard announced.
    std::optional<std::size_t> messageLength() const { return messageLength_; }

    // What this message holds: its chunks and its parity.
    std::size_t heldBytes() const { return totalBytes_ + parityBytes_; }

    // The chunks concatenated in index order; leaves the bucket empty. Only valid when complete.
    util::Bytes takeMessage();

private:
    static constexpr std::uint16_t absent = 0xFFFF;
    static constexpr std::size_t inOrder = static_cast<std::size_t>(-1); // Slot::block of ordered_
    struct Slot {
        std::size_t block;
        std::size_t offset;
        std::size_t length;
    };
    // Side blocks grow geometrically from one group's worth up to this size.
    static constexpr std::size_t maxBlockBytes = 256 * 1024;

    void appendInOrder(util::ByteView payload);
    void appendToBlocks(util::ByteView payload);

    std::uint32_t messageID_;
    std::vector<std::uint16_t> slotOf_; // chunk index -> position in slots_
    std::vector<Slot> slots_;           // arrival order
    util::Bytes ordered_;               // chunks 0 .. orderedCount_ - 1, contiguous
    std::size_t orderedCount_ = 0;
    std::size_t longestPayload_ = 0;
    std::vector<util::Bytes> blocks_; // out-of-order chunks; each filled only up to its reserved capacity
    std::size_t totalBytes_ = 0;
    std::vector<FECParityBlock> parityBlocks_;
    std::vector<bool> open_;              // per block
    std::vector<std::uint16_t> parityAt_; // group start -> block, made with the first block
    std::size_t parityBytes_ = 0;         // XOR and Reed-Solomon
    std::vector<ReedSolomonParity> rsBlocks_;
    std::vector<std::uint16_t> rsCover_; // chunk index -> block covering it, made with the first block
    std::optional<std::size_t> messageLength_;
};

} // namespace tevorin::multicast
