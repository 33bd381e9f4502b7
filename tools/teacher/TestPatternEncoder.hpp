#pragma once
// Encodes a generated test picture (moving bars or a detailed classroom-like screen, each with a
// frame counter, or one solid colour) to H.264 with libx264 through libavcodec: zero-latency, no
// B-frames, parameter sets repeated on every keyframe. Output access units are 4-byte
// length-prefixed NAL units, as students expect.
// Thread-safety: one thread at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tevorin::teacher {

class DetailedPattern;

class TestPatternEncoder {
public:
    enum class Pattern { bars, detailed };
    struct Options {
        int width = 1280;
        int height = 720;
        int fps = 30;
        int bitrate = 4'000'000;
        int gop = 60;
        std::optional<std::array<std::uint8_t, 3>> color; // RGB; none = `pattern`
        Pattern pattern = Pattern::bars;
    };
    struct EncodedFrame {
        bool keyframe = false;
        std::vector<std::uint8_t> sps;
        std::vector<std::uint8_t> pps;
        std::vector<std::uint8_t> accessUnit;
    };

    // None with `error` filled when libx264 is not available or refuses the settings.
    static std::unique_ptr<TestPatternEncoder> create(const Options& options, std::string& error);
    ~TestPatternEncoder();
    TestPatternEncoder(const TestPatternEncoder&) = delete;
    TestPatternEncoder& operator=(const TestPatternEncoder&) = delete;

    // Encodes picture number `index`; none while the encoder buffers or on failure. `captureStamp`:
    // microseconds drawn into the picture as a CaptureStamp.
    std::optional<EncodedFrame> encode(std::int64_t index, bool forceKeyframe,
                                       std::optional<std::uint32_t> captureStamp = std::nullopt);
    const Options& options() const { return options_; }

    // The same picture as JPEG, for still-picture streams.
    std::optional<std::vector<std::uint8_t>> encodeJpeg(std::int64_t index,
                                                        std::optional<std::uint32_t> captureStamp = std::nullopt);

    // Converts an Annex B byte stream into (SPS, PPS, length-prefixed rest).
    static EncodedFrame splitAnnexB(const std::uint8_t* data, std::size_t size);

private:
    explicit TestPatternEncoder(Options options);
    // Picture `index` as packed RGB into rgb_.
    void renderRGB(std::int64_t index, std::optional<std::uint32_t> captureStamp);
    // The bars or the detailed picture, with the frame counter.
    void renderPattern(std::int64_t index);
    void drawPicture(std::int64_t index, std::optional<std::uint32_t> captureStamp);
    std::vector<std::uint8_t> drawBGRA(std::int64_t index, std::optional<std::uint32_t> captureStamp);

    Options options_;
    std::unique_ptr<DetailedPattern> detailed_;
    std::vector<std::uint8_t> rgb_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

} // namespace tevorin::teacher
