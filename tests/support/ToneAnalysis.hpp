#pragma once
// Level and spectrum of recorded sound: loudness, the strongest frequency, and how cleanly a tone
// stands out of everything else (a Hann-windowed FFT of the last power-of-two window of the samples).
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tevorin::test_support {

inline double rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples)
        sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// The last `count` samples (all of them when there are fewer).
inline std::vector<float> lastSamples(const std::vector<float>& samples, std::size_t count) {
    if (samples.size() <= count) return samples;
    return {samples.end() - static_cast<std::ptrdiff_t>(count), samples.end()};
}

class Spectrum {
public:
    static constexpr std::size_t maxWindow = 16384;

    Spectrum(const std::vector<float>& samples, int sampleRate) : sampleRate_(sampleRate) {
        std::size_t n = 1;
        while (n * 2 <= samples.size() && n * 2 <= maxWindow)
            n *= 2;
        if (samples.size() < 64) return;
        std::vector<std::complex<double>> x(n);
        const std::size_t first = samples.size() - n;
        for (std::size_t i = 0; i < n; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (n - 1));
            x[i] = samples[first + i] * hann;
        }
        fft(x);
        power_.resize(n / 2);
        for (std::size_t k = 0; k < n / 2; ++k)
            power_[k] = std::norm(x[k]);
        size_ = n;
    }

    double binHz() const { return size_ == 0 ? 0 : static_cast<double>(sampleRate_) / static_cast<double>(size_); }

    double dominantFrequency() const {
        std::size_t best = firstBin;
        for (std::size_t k = firstBin; k < power_.size(); ++k)
            if (power_[k] > power_[best]) best = k;
        return power_.size() <= firstBin ? 0 : static_cast<double>(best) * binHz();
    }

    // Tone power (its bin and the window's leakage around it) over everything else, in dB.
    double snrDb(double frequency) const {
        if (power_.size() <= firstBin) return -1000;
        const double centre = frequency / binHz();
        double tone = 0;
        double rest = 0;
        for (std::size_t k = firstBin; k < power_.size(); ++k)
            (std::abs(static_cast<double>(k) - centre) <= toneBins ? tone : rest) += power_[k];
        if (tone <= 0) return -1000;
        if (rest <= 0) return 1000;
        return 10 * std::log10(tone / rest);
    }

private:
    // DC and its leakage are not noise of the tone.
    static constexpr std::size_t firstBin = 3;
    static constexpr double toneBins = 3;

    static void fft(std::vector<std::complex<double>>& x) {
        const std::size_t n = x.size();
        for (std::size_t i = 1, j = 0; i < n; ++i) {
            std::size_t bit = n >> 1;
            for (; j & bit; bit >>= 1)
                j ^= bit;
            j ^= bit;
            if (i < j) std::swap(x[i], x[j]);
        }
        for (std::size_t len = 2; len <= n; len <<= 1) {
            const auto step = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
            for (std::size_t i = 0; i < n; i += len) {
                std::complex<double> w(1);
                for (std::size_t k = 0; k < len / 2; ++k) {
                    const auto u = x[i + k];
                    const auto v = x[i + k + len / 2] * w;
                    x[i + k] = u + v;
                    x[i + k + len / 2] = u - v;
                    w *= step;
                }
            }
        }
    }

    int sampleRate_;
    std::size_t size_ = 0;
    std::vector<double> power_;
};

} // namespace tevorin::test_support
