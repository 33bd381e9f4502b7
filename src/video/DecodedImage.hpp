#pragma once
// An immutable BGRA8 picture: width, height, row stride in bytes and a shared pixel buffer.
// Copies share the buffer, so handing one to another thread or the UI costs no pixel copy.
// Thread-safety: immutable value; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tevorin::video {

class DecodedImage {
public:
    static constexpr int bytesPerPixel = 4;

    struct Pixel {
        std::uint8_t b = 0;
        std::uint8_t g = 0;
        std::uint8_t r = 0;
        std::uint8_t a = 0;
        bool operator==(const Pixel&) const = default;
    };

    // None when the sizes are not positive, the stride is shorter than a row or the buffer
    // cannot hold `height` rows.
    static std::optional<DecodedImage> make(int width, int height, int stride,
                                            std::shared_ptr<const std::vector<std::uint8_t>> buffer);

    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return stride_; }
    const std::uint8_t* data() const { return buffer_->data(); }
    const std::shared_ptr<const std::vector<std::uint8_t>>& buffer() const { return buffer_; }

    // Coordinates must lie inside the picture.
    Pixel pixelAt(int x, int y) const;

private:
    DecodedImage(int width, int height, int stride, std::shared_ptr<const std::vector<std::uint8_t>> buffer)
        : width_(width), height_(height), stride_(stride), buffer_(std::move(buffer)) {}

    int width_;
    int height_;
    int stride_;
    std::shared_ptr<const std::vector<std::uint8_t>> buffer_;
};

} // namespace tevorin::video
