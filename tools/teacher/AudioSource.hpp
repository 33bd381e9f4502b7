#pragma once
// Where the teacher tool's audio comes from: a sine tone or an audio file, as 48 kHz stereo float
// blocks, endless (a file loops).
// Thread-safety: not thread-safe; the audio sending thread owns it.
#include <memory>
#include <span>
#include <string>

namespace tevorin::teacher {

class AudioSource {
public:
    static constexpr double toneLevel = 0.25; // about -12 dBFS
    static constexpr double defaultToneHz = 440;

    virtual ~AudioSource() = default;
    // Fills both sides completely; false when the source has nothing more to give.
    virtual bool fill(std::span<float> left, std::span<float> right) = 0;

    // "tone", "tone:HZ" or the path of any audio file FFmpeg reads; none with `error` filled.
    static std::unique_ptr<AudioSource> create(const std::string& choice, std::string& error);
};

} // namespace tevorin::teacher
