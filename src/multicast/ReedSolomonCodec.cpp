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
    // The k x k matrix of the rows we hold is the identity on the present data plus one Cauchy row
    // per parity shard, so its inverse needs only the e x e block of those parity rows over the
    // missing columns (e <= 32): 2e^3 products instead of 2k^3, about 1 ms less per block of 100.
    // Parity p = sum C[p][i] d_i, hence sum over missing b of C[p][b] d_b = p + sum over present i
    // of C[p][i] d_i, and the missing data is E^-1 times that.
    const std::vector<unsigned char> matrix = cauchyRows(k);
    std::vector<bool> present(k, false);
    std::vector<std::size_t> paritySource; // source positions of the parity shards, in order
    for (std::size_t s = 0; s < k; ++s) {
        if (rows[s] >= k + maxRsParity) return false;
        if (rows[s] < k) {
            if (present[rows[s]]) return false;
            present[rows[s]] = true;
        } else {
            paritySource.push_back(s);
        }
    }
    std::vector<std::size_t> missing;
    std::vector<std::size_t> missingAt(k, k); // data index -> position in `missing`
    for (std::size_t i = 0; i < k; ++i) {
        if (present[i]) continue;
        missingAt[i] = missing.size();
        missing.push_back(i);
    }
    const std::size_t e = missing.size();
    if (e != paritySource.size()) return false;
    const auto cauchy = [&](std::size_t source, std::size_t column) { return matrix[rows[source] * k + column]; };
    std::vector<unsigned char> block(e * e), inverse(e * e);
    for (std::size_t a = 0; a < e; ++a)
        for (std::size_t b = 0; b < e; ++b)
            block[a * e + b] = cauchy(paritySource[a], missing[b]);
    if (gf_invert_matrix(block.data(), inverse.data(), static_cast<int>(e)) != 0) return false;
    // One row of coefficients over the k sources per wanted shard.
    std::vector<unsigned char> decode(wanted.size() * k, 0);
    for (std::size_t n = 0; n < wanted.size(); ++n) {
        if (wanted[n] >= k || missingAt[wanted[n]] == k) return false;
        const unsigned char* solve = inverse.data() + missingAt[wanted[n]] * e;
        unsigned char* coefficients = decode.data() + n * k;
        for (std::size_t a = 0; a < e; ++a)
            coefficients[paritySource[a]] = solve[a];
        for (std::size_t s = 0; s < k; ++s) {
            if (rows[s] >= k) continue;
            unsigned char sum = 0;
            for (std::size_t a = 0; a < e; ++a)
                sum ^= gf_mul(solve[a], cauchy(paritySource[a], rows[s]));
            coefficients[s] = sum;
        }
    }
    std::vector<unsigned char> tables(32 * k * wanted.size());
    ec_init_tables(static_cast<int>(k), static_cast<int>(wanted.size()), decode.data(), tables.data());
    ec_encode_data(static_cast<int>(length), static_cast<int>(k), static_cast<int>(wanted.size()), tables.data(),
                   readOnlySources(sources), const_cast<unsigned char**>(out.data()));
    return true;
}

} // namespace tevorin::multicast
