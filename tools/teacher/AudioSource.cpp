/*
 * Builds the teacher tool's audio source from a --audio choice: a sine tone at the default or a
 * given frequency, or otherwise whatever FileAudioSource::open makes of the text as a path.
 */
#include "AudioSource.hpp"

#include "FileAudioSource.hpp"
#include "audio/RavivAvavPacket.hpp"

#include <charconv>
#include <cmath>
#include <numbers>

namespace tevorin::teacher {

namespace {

class ToneAudioSource final : public AudioSource {
public:
    // Phase advance per sample: 440 Hz at 48000 Hz steps about 0.0576 radians.
    explicit ToneAudioSource(double hz) : step_(2 * std::numbers::pi * hz / audio::RavivAvavPacket::sampleRate) {}
    bool fill(std::span<float> left, std::span<float> right) override {
        // Fills only as far as the shorter span, and a tone never runs out, so fill always returns
        // true.
        for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
            left[i] = right[i] = static_cast<float>(toneLevel * std::sin(phase_));
            // Kept small so a long run does not lose precision in the phase.
            phase_ = std::fmod(phase_ + step_, 2 * std::numbers::pi);
        }
        return true;
    }

private:
    const double step_;
    double phase_ = 0;
};

} // namespace

std::unique_ptr<AudioSource> AudioSource::create(const std::string& choice, std::string& error) {
    if (choice == "tone") return std::make_unique<ToneAudioSource>(defaultToneHz);
    if (choice.starts_with("tone:")) {
        // Drops the five characters of "tone:".
        const std::string text = choice.substr(5);
        double hz = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), hz);
        // The whole text must parse as a number strictly above 0 and below half the sample rate,
        // and !(hz > 0) also rejects NaN. "tone:1000" passes, while "tone:1k" fails on its
        // leftover character.
        if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !(hz > 0) ||
            hz >= audio::RavivAvavPacket::sampleRate / 2.0) {
            error = "--audio tone:HZ needs a frequency between 0 and 24000";
            return nullptr;
        }
        return std::make_unique<ToneAudioSource>(hz);
    }
    // Any other choice, including "tone2" or "tones" without the colon, is tried as a file path.
    return FileAudioSource::open(choice, error);
}

} // namespace tevorin::teacher
