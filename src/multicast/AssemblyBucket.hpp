#pragma once
// One message being reassembled. Payloads are appended to one arena in arrival order and located
// through a per-index table, so memory follows what actually arrived, not what the header announces
// (a 4,096-chunk announcement costs an 8 KB index, not 5.5 MB of slots).
// Thread-safety: not thread-safe; owned by one ChunkReassembler.
#include "multicast/FECParityBlock.hpp"
#include "net/ByteOrder.hpp"

#include <cstdint>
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
    net::ByteView chunk(std::size_t index) const;
    // Stores a payload at an absent index; false (and no change) for duplicates or bad indexes.
    bool storeChunk(std::size_t index, net::ByteView payload);

    const std::vector<FECParityBlock>& parityBlocks() const { return parityBlocks_; }
    // Keeps the first block per (group start, group length); false when ignored. At most one block
    // per chunk is kept, which bounds what a sender can park here.
    bool addParityBlock(FECParityBlock block);
    // Blocks whose group may still lack a chunk, in block order. Groups that are full never change
    // again, so recovery skips them.
    const std::vector<std::size_t>& openParityBlocks() const { return openParity_; }
    void closeParityBlock(std::size_t blockIndex);

    // The chunks concatenated in index order; leaves the bucket empty. Only valid when complete.
    net::Bytes takeMessage();

private:
    static constexpr std::uint16_t absent = 0xFFFF;
    struct Slot {
        std::size_t offset;
        std::size_t length;
    };

    std::uint32_t messageID_;
    std::vector<std::uint16_t> slotOf_; // chunk index -> position in slots_
    std::vector<Slot> slots_;           // arrival order
    net::Bytes arena_;
    std::size_t totalBytes_ = 0;
    std::vector<FECParityBlock> parityBlocks_;
    std::vector<std::size_t> openParity_;
};

} // namespace tevorin::multicast
