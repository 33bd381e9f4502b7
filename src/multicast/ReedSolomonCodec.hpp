#pragma once
// Reed-Solomon erasure coding over GF(2^8) with ISA-L's Cauchy matrix. Parity shard j of a block of
// k data shards is row k + j of the (k + 32) x k encode matrix, so its meaning depends on k and j
// only, not on how many parity shards the block has; any k of the k + m shards rebuild the data.
// Thread-safety: stateless; every call uses its own scratch space.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tevorin::multicast {

class ReedSolomonCodec {
public:
    // Writes parity.size() shards of `length` bytes from the data.size() data shards.
    static void encode(std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity,
                       std::size_t length);

    // Rebuilds data shards from k = sources.size() distinct shards of `length` bytes. rows[i] names sources[i]:
    // below k a data shard, k + j parity shard j. wanted[n] is written to out[n]. False, with nothing
    // written, when the sizes are out of range or the rows are not independent.
    static bool reconstruct(std::span<const std::size_t> rows, std::span<const std::uint8_t* const> sources,
                            std::size_t length, std::span<const std::size_t> wanted,
                            std::span<std::uint8_t* const> out);
};

} // namespace tevorin::multicast
