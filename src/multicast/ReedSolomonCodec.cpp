#include "multicast/ReedSolomonCodec.hpp"

#include "multicast/ChunkConstants.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>

#include <vector>

namespace tevorin::multicast {

namespace {

// Every row a block may use: k identity rows, then one Cauchy row per possible parity shard.
std::vector<unsigned char> cauchyRows(std::size_t k) {
    std::vector<unsigned char> matrix((k + maxRsParity) * k);
    gf_gen_cauchy1_matrix(matrix.data(), static_cast<int>(k + maxRsParity), static_cast<int>(k));
    return matrix;
}

// ISA-L takes its sources as mutable pointers but only reads them.
unsigned char** readOnlySources(std::span<const std::uint8_t* const> sources) {
    return const_cast<unsigned char**>(sources.data());
}

} // namespace

void ReedSolomonCodec::encode(std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity,
                              std::size_t length) {
    const std::size_t k = data.size();
    const std::size_t m = parity.size();
    if (k == 0 || k > maxRsBlockChunks || m == 0 || m > maxRsParity || length == 0) return;
    std::vector<unsigned char> matrix = cauchyRows(k);
    std::vector<unsigned char> tables(32 * k * m);
    ec_init_tables(static_cast<int>(k), static_cast<int>(m), matrix.data() + k * k, tables.data());
    ec_encode_data(static_cast<int>(length), static_cast<int>(k), static_cast<int>(m), tables.data(),
                   readOnlySources(data), const_cast<unsigned char**>(parity.data()));
}

bool ReedSolomonCodec::reconstruct(std::span<const std::size_t> rows, std::span<const std::uint8_t* const> sources,
                                   std::size_t length, std::span<const std::size_t> wanted,
                                   std::span<std::uint8_t* const> out) {
    const std::size_t k = sources.size();
    if (k == 0 || k > maxRsBlockChunks || rows.size() != k || wanted.empty() || wanted.size() > k ||
        out.size() != wanted.size() || length == 0)
        return false;
    const std::vector<unsigned char> matrix = cauchyRows(k);
    // The rows of the shards we hold, inverted, turn those shards back into the data.
    std::vector<unsigned char> present(k * k);
    for (std::size_t i = 0; i < k; ++i) {
        if (rows[i] >= k + maxRsParity) return false;
        std::copy_n(matrix.begin() + static_cast<std::ptrdiff_t>(rows[i] * k), k,
                    present.begin() + static_cast<std::ptrdiff_t>(i * k));
    }
    std::vector<unsigned char> inverse(k * k);
    if (gf_invert_matrix(present.data(), inverse.data(), static_cast<int>(k)) != 0) return false;
    std::vector<unsigned char> decode(wanted.size() * k);
    for (std::size_t n = 0; n < wanted.size(); ++n) {
        if (wanted[n] >= k) return false;
        std::copy_n(inverse.begin() + static_cast<std::ptrdiff_t>(wanted[n] * k), k,
                    decode.begin() + static_cast<std::ptrdiff_t>(n * k));
    }
    std::vector<unsigned char> tables(32 * k * wanted.size());
    ec_init_tables(static_cast<int>(k), static_cast<int>(wanted.size()), decode.data(), tables.data());
    ec_encode_data(static_cast<int>(length), static_cast<int>(k), static_cast<int>(wanted.size()), tables.data(),
                   readOnlySources(sources), const_cast<unsigned char**>(out.data()));
    return true;
}

} // namespace tevorin::multicast
