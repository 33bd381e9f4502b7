// Chunk reassembly: arbitrary datagrams into one reassembler, then framed round trips with at most
// one datagram lost per XOR parity group, or at most a Reed-Solomon block's shard count lost among
// its datagrams, which must reassemble to exactly the original message.
#include "multicast/ChunkFramer.hpp"
#include "multicast/ChunkReassembler.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

using namespace tevorin;
using namespace tevorin::multicast;

namespace {

void feedArbitrary(const uint8_t* data, size_t size) {
    ChunkReassembler r;
    size_t pos = 0;
    while (pos + 2 <= size) {
        const size_t len = std::min<size_t>((size_t{data[pos]} << 8 | data[pos + 1]), size - pos - 2);
        (void)r.ingest(tevorin::util::ByteView(data + pos + 2, len));
        pos += 2 + len;
        if (r.buckets().size() > maxBuckets) __builtin_trap();
        for (const auto& b : r.buckets()) {
            if (b.receivedChunks() > b.chunkCount() || b.parityBlocks().size() > b.chunkCount()) __builtin_trap();
        }
    }
}

void roundTrip(const uint8_t* data, size_t size) {
    if (size < 3) return;
    const size_t repeat = 1 + data[0] % 24;
    const uint8_t dropSeed = data[1];
    const bool reverse = (data[2] & 1) != 0;
    tevorin::util::Bytes message{'F', 'Z', 'H', 'V'}; // video is always chunked
    for (size_t k = 0; k < repeat; ++k)
        message.insert(message.end(), data + 3, data + size);

    ChunkFramer framer([] { return 0xFFFFFFF0u; });
    framer.restart();
    std::vector<tevorin::util::Bytes> datagrams;
    std::vector<size_t> groupOf; // group number of each datagram, or SIZE_MAX for unprotected ones
    framer.frame(
        message, [&](tevorin::util::ByteView d) { datagrams.emplace_back(d.begin(), d.end()); }, [](auto) {});
    const size_t chunks = (message.size() + maxChunkPayload - 1) / maxChunkPayload;
    for (const auto& d : datagrams) {
        const size_t index = tevorin::util::readBe16(d, 8); // chunk index or parity group start
        const size_t group = index / fecGroupSize;
        const bool lonely = chunks == 1 || (group * fecGroupSize + 1 == chunks); // group without parity
        groupOf.push_back(lonely ? SIZE_MAX : group);
    }
    // Drop one datagram in each group whose position the seed selects (or none).
    std::vector<tevorin::util::Bytes> kept;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const size_t g = groupOf[i];
        const size_t firstOfGroup = g == SIZE_MAX ? 0 : g * (fecGroupSize + 1);
        const bool drop = g != SIZE_MAX && dropSeed % 10 < 9 && i - firstOfGroup == (dropSeed + g) % (fecGroupSize + 1);
        if (!drop) kept.push_back(datagrams[i]);
    }
    if (reverse) std::reverse(kept.begin(), kept.end());
    ChunkReassembler r;
    std::vector<tevorin::util::Bytes> out;
    for (const auto& d : kept) {
        if (auto m = r.ingest(d)) out.push_back(std::move(*m));
    }
    if (out.size() != 1 || out[0] != message) __builtin_trap();
}

void roundTripReedSolomon(const uint8_t* data, size_t size) {
    if (size < 4) return;
    const size_t repeat = 1 + data[0] % 160;
    const uint8_t dropSeed = data[1];
    const bool reverse = (data[2] & 1) != 0;
    const double share = (data[3] % 64) / 128.0;
    tevorin::util::Bytes message{'F', 'Z', 'H', 'V'};
    for (size_t k = 0; k < repeat; ++k)
        message.insert(message.end(), data + 4, data + size);

    ChunkFramer framer([] { return 7u; });
    framer.setParityScheme(ChunkFramer::ParityScheme::reedSolomon);
    framer.setParityShare(share);
    std::vector<tevorin::util::Bytes> datagrams;
    framer.frame(
        message, [&](tevorin::util::ByteView d) { datagrams.emplace_back(d.begin(), d.end()); }, [](auto) {});
    const size_t chunks = (message.size() + maxChunkPayload - 1) / maxChunkPayload;
    // Each block's chunks and then its shards go out together: drop up to its shard count among them.
    std::vector<bool> dropped(datagrams.size(), false);
    size_t at = 0;
    for (const auto& block : ChunkFramer::planReedSolomon(chunks, share)) {
        const size_t span = block.length + block.parity;
        const size_t lost = (dropSeed + block.start) % (block.parity + 1);
        for (size_t t = 0; t < lost; ++t)
            dropped[at + (dropSeed + t * 5) % span] = true;
        at += span;
    }
    if (at != (chunks >= 2 ? datagrams.size() : 0)) __builtin_trap();
    std::vector<tevorin::util::Bytes> kept;
    for (size_t i = 0; i < datagrams.size(); ++i)
        if (!dropped[i]) kept.push_back(datagrams[i]);
    if (reverse) std::reverse(kept.begin(), kept.end());
    ChunkReassembler r;
    std::vector<tevorin::util::Bytes> out;
    for (const auto& d : kept) {
        if (auto m = r.ingest(d)) out.push_back(std::move(*m));
    }
    if (out.size() != 1 || out[0] != message) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    feedArbitrary(data, size);
    roundTrip(data, size);
    roundTripReedSolomon(data, size);
    return 0;
}
