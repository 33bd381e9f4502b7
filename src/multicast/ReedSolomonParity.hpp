#pragma once
// What a receiver keeps of one Reed-Solomon block of a message: the header its first shard set,
// the parity shards that arrived, and how many of its data chunks are present.
// Thread-safety: plain value.
#include "util/ByteOrder.hpp"

#include <cstddef>
#include <vector>

namespace tevorin::multicast {

struct ReedSolomonParity {
    std::size_t start = 0;       // first chunk index covered
    std::size_t length = 0;      // k: data chunks covered
    std::size_t parityCount = 0; // m
    std::size_t shardLength = 0;
    std::vector<util::Bytes> shards; // m slots; empty = not arrived (a shard is never empty)
    std::size_t shardsPresent = 0;
    std::size_t dataPresent = 0;
    // Closed once its data is whole or it was decoded: it never does work again.
    bool open = true;
};

} // namespace tevorin::multicast
