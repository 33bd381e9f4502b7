// Decoding a minute of music-like AAC-LC (a chord with a moving melody and noise, 128 kbit/s) on one
// thread. Reports x_realtime: seconds of audio decoded per second. Target: at least 300.
// AAC_BENCH_SECONDS shortens the signal (the smoke run uses 2).
#include "RavivAvavAACEncoder.hpp"
#include "audio/RavivAvavAACDecoder.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace tevorin;
using audio::RavivAvavAACDecoder;
using teacher::RavivAvavAACEncoder;

namespace {

// Frames per packet as the encoder's mode gives them; every block of generated samples and every
// decode call uses this count.
constexpr int frames = RavivAvavAACEncoder::mode.framesPerPacket;
constexpr double rate = audio::RavivAvavPacket::sampleRate;

// Seconds of signal from AAC_BENCH_SECONDS; when the variable is unset, or atof reads its text as
// zero or below, this falls back to 60.
double signalSeconds() {
    const char* text = std::getenv("AAC_BENCH_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 60.0;
    return seconds > 0 ? seconds : 60.0;
}

// Returns the encoded access units, or none when the encoder can't be created or any encode or
// flush fails; the benchmark then skips with an error.
std::vector<RavivAvavAACEncoder::AccessUnit> encodeMusic(double seconds) {
    std::string error;
    auto encoder = RavivAvavAACEncoder::create(error);
    std::vector<RavivAvavAACEncoder::AccessUnit> units;
    if (!encoder) return units;
    constexpr double chord[] = {220.0, 277.18, 329.63};
    constexpr double melody[] = {440.0, 493.88, 554.37, 659.25};
    // A fixed seed, so every run encodes the same signal.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<float> left(frames), right(frames);
    // Whole blocks only: a tail shorter than one packet is dropped.
    const auto blocks = static_cast<std::int64_t>(seconds * rate / frames);
    for (std::int64_t block = 0; block < blocks; ++block) {
        for (int i = 0; i < frames; ++i) {
            const double t = static_cast<double>(block * frames + i) / rate;
            double pad = 0;
            for (double hz : chord)
                pad += 0.12 * std::sin(2 * std::numbers::pi * hz * t);
            // The melody steps to the next of the four notes every quarter second and cycles; at t
            // = 0.3 s the index is 1, so 493.88 Hz.
            const double note = melody[static_cast<std::size_t>(t * 4) % std::size(melody)];
            // Each note fades linearly from full to silent within its quarter second: at t = 0.3 s
            // the factor is 1 - 0.2 = 0.8.
            const double lead = 0.2 * std::sin(2 * std::numbers::pi * note * t) * (1 - std::fmod(t * 4, 1.0));
            // The lead is louder on the left (0.7) than on the right (0.3), so the two channels
            // differ.
            left[static_cast<std::size_t>(i)] = static_cast<float>(pad + 0.7 * lead + noise(random));
            right[static_cast<std::size_t>(i)] = static_cast<float>(pad + 0.3 * lead + noise(random));
        }
        if (!encoder->encode(left, right, units)) return {};
    }
    // Flush adds the units still held in the encoder, so the whole signal gets decoded.
    if (!encoder->flush(units)) return {};
    return units;
}

void BM_DecodeLcMinute(benchmark::State& state) {
    const double seconds = signalSeconds();
    const auto units = encodeMusic(seconds);
    if (units.empty()) return state.SkipWithError("no AAC encoder");
    RavivAvavAACDecoder decoder;
    for (auto _ : state) {
        // Reset before each pass, so every iteration decodes the sequence from a fresh decoder
        // state.
        decoder.reset();
        for (const auto& unit : units) {
            auto decoded = decoder.decode(unit.data, false, frames);
            if (!decoded) return state.SkipWithError("a unit did not decode");
            benchmark::DoNotOptimize(decoded->left.data());
        }
    }
    const double audioSeconds = static_cast<double>(units.size()) * frames / rate;
    // Seconds of audio per pass times the passes, reported as a rate: the library divides by
    // elapsed time, so the counter reads seconds of audio decoded per second.
    state.counters["x_realtime"] =
        benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["units"] = static_cast<double>(units.size());
}
BENCHMARK(BM_DecodeLcMinute)->Unit(benchmark::kMillisecond);

} // namespace
