#pragma once
// An audio file read with libavformat, decoded, resampled to 48 kHz stereo float with
// libswresample and played in a loop.
// Thread-safety: not thread-safe; the audio sending thread owns it.
#include "AudioSource.hpp"

#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace tevorin::teacher {

class FileAudioSource final : public AudioSource {
public:
    // None with `error` filled when the file has no audio stream that decodes.
    static std::unique_ptr<FileAudioSource> open(const std::string& path, std::string& error);
    ~FileAudioSource() override;

    bool fill(std::span<float> left, std::span<float> right) override;

private:
    FileAudioSource() = default;
    // Decodes the next packets until some samples are buffered; at the end of the file starts it
    // over. False when a whole pass gave nothing or reading failed.
    bool decodeMore();
    bool receiveFrames();
    bool convert(const AVFrame* frame);
    bool rewind();

    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int streamIndex_ = -1;
    bool samplesSinceRewind_ = false; // whether this pass through the file gave any
    std::vector<float> left_;
    std::vector<float> right_;
    std::size_t readIndex_ = 0;
};

} // namespace tevorin::teacher
