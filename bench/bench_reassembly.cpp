// Reassembly throughput of a 2 MB video message (1,360-byte chunks, one parity per 8) against a
// plain memcpy of the same bytes. Target: reassembly at least 25 % of memcpy bandwidth.
#include "multicast/ChunkFramer.hpp"
#include "multicast/ChunkReassembler.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace tevorin;

namespace {

constexpr std::size_t messageSize = 2 * 1024 * 1024;

util::Bytes makeMessage() {
    util::Bytes m(messageSize);
    // A pattern that changes byte to byte and shifts every 2,048 bytes, so the chunks don't repeat
    // one another.
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    m[0] = 'F', m[1] = 'Z', m[2] = 'H', m[3] = 'V';
    return m;
}

void BM_Reassembly2MB(benchmark::State& state) {
    const util::Bytes message = makeMessage();
    multicast::ChunkFramer framer([] { return 1u; });
    std::vector<util::Bytes> datagrams;
    // Framing runs once, before timing; the second callback's argument is ignored, and only the
    // collected datagrams are replayed.
    framer.frame(
        message, [&](util::ByteView d) { datagrams.emplace_back(d.begin(), d.end()); }, [](auto) {});
    for (auto _ : state) {
        // A fresh reassembler per pass, so no state carries over from the previous message.
        multicast::ChunkReassembler reassembler;
        std::optional<util::Bytes> out;
        for (const auto& d : datagrams) {
            // Ingest yields a message only when one completes, and out keeps it.
            if (auto m = reassembler.ingest(d)) out = std::move(m);
        }
        // A missing or wrong-sized result marks the run as failed rather than reporting a rate for
        // nothing.
        if (!out || out->size() != messageSize) state.SkipWithError("message not reassembled");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * messageSize));
    // The datagram count shows how many datagrams the framer made from the message.
    state.counters["datagrams"] = static_cast<double>(datagrams.size());
}
BENCHMARK(BM_Reassembly2MB)->Unit(benchmark::kMicrosecond);

void BM_Memcpy2MB(benchmark::State& state) {
    const util::Bytes message = makeMessage();
    util::Bytes target(messageSize);
    for (auto _ : state) {
        std::memcpy(target.data(), message.data(), messageSize);
        benchmark::DoNotOptimize(target.data());
        // Makes the copy's writes count as observable, so the compiler cannot drop the copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * messageSize));
}
BENCHMARK(BM_Memcpy2MB)->Unit(benchmark::kMicrosecond);

} // namespace
