#include "multicast/AssemblyBucket.hpp"

#include "multicast/ChunkConstants.hpp"

#include <algorithm>
#include <cstring>

namespace tevorin::multicast {

AssemblyBucket::AssemblyBucket(std::uint32_t messageID, std::size_t chunkCount)
    : messageID_(messageID), slotOf_(std::min(chunkCount, maxReceiveChunkCount), absent) {}

net::ByteView AssemblyBucket::chunk(std::size_t index) const {
    if (!hasChunk(index)) return {};
    const Slot& s = slots_[slotOf_[index]];
    return net::ByteView(arena_.data() + s.offset, s.length);
}

bool AssemblyBucket::storeChunk(std::size_t index, net::ByteView payload) {
    if (index >= slotOf_.size() || slotOf_[index] != absent) return false;
    if (arena_.empty()) {
        // A first guess of one group's worth, grown geometrically after that: proportional to
        // what arrived, never to the announced count.
        arena_.reserve(payload.size() * std::min(slotOf_.size(), fecGroupSize));
    }
    const std::size_t offset = arena_.size();
    arena_.insert(arena_.end(), payload.begin(), payload.end());
    slotOf_[index] = static_cast<std::uint16_t>(slots_.size());
    slots_.push_back(Slot{offset, payload.size()});
    totalBytes_ += payload.size();
    return true;
}

bool AssemblyBucket::addParityBlock(FECParityBlock block) {
    const auto same = [&](const FECParityBlock& b) {
        return b.groupStart == block.groupStart && b.groupLen == block.groupLen;
    };
    if (parityBlocks_.size() >= slotOf_.size() || std::any_of(parityBlocks_.begin(), parityBlocks_.end(), same)) {
        return false;
    }
    openParity_.push_back(parityBlocks_.size());
    parityBlocks_.push_back(std::move(block));
    return true;
}

void AssemblyBucket::closeParityBlock(std::size_t blockIndex) {
    openParity_.erase(std::remove(openParity_.begin(), openParity_.end(), blockIndex), openParity_.end());
}

net::Bytes AssemblyBucket::takeMessage() {
    // In-order arrival (the normal case) leaves the arena already in message order: hand it over.
    bool inOrder = true;
    for (std::size_t i = 0; i < slotOf_.size() && inOrder; ++i) inOrder = slotOf_[i] == i;
    net::Bytes message;
    if (inOrder && arena_.size() == totalBytes_) {
        message = std::move(arena_);
    } else {
        message.resize(totalBytes_);
        std::size_t out = 0;
        for (std::uint16_t slot : slotOf_) {
            if (slot == absent) continue;
            const Slot& s = slots_[slot];
            std::memcpy(message.data() + out, arena_.data() + s.offset, s.length);
            out += s.length;
        }
        message.resize(out);
    }
    arena_ = {};
    slots_.clear();
    std::fill(slotOf_.begin(), slotOf_.end(), absent);
    totalBytes_ = 0;
    return message;
}

} // namespace tevorin::multicast
