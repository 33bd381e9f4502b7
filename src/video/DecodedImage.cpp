/*
 * Holds a decoded picture either as packed BGRA rows in an owned byte vector or as three I420
 * planes kept alive by an opaque owner. YUV samples become RGB through integer fixed-point
 * arithmetic. The factories check the picture size, every stride and every plane extent, so
 * pixelAt and toBGRA can index samples directly for coordinates inside the picture. Four
 * compile-time tables, one per matrix and range, come from yuvToRgbCoefficients, and conversionFor
 * picks one per image.
 */
#include "video/DecodedImage.hpp"

#include "video/PictureLimits.hpp"

#include <algorithm>
#include <cstddef>

namespace tevorin::video {

namespace {

constexpr int fractionBits = 16;

// The conversion in the header, in fixed point with `fractionBits` fraction bits.
struct YuvToRgb {
    int yOffset;
    int yGain;
    int crToR;
    int cbToG;
    int crToG;
    int cbToB;
};

constexpr int toFixed(double value) {
    // Adding a signed half before truncation rounds to nearest, with halves away from zero: 0.5
    // gives 32768 and -0.25 gives -16384.
    return static_cast<int>(value * (1 << fractionBits) + (value < 0 ? -0.5 : 0.5));
}

constexpr YuvToRgb makeYuvToRgb(YuvMatrix matrix, bool fullRange) {
    const auto c = yuvToRgbCoefficients(matrix, fullRange);
    return {static_cast<int>(c.yOffset),
            toFixed(c.yGain),
            toFixed(c.crToR),
            toFixed(c.cbToG),
            toFixed(c.crToG),
            toFixed(c.cbToB)};
}

constexpr YuvToRgb bt601Limited = makeYuvToRgb(YuvMatrix::bt601, false);
constexpr YuvToRgb bt601Full = makeYuvToRgb(YuvMatrix::bt601, true);
constexpr YuvToRgb bt709Limited = makeYuvToRgb(YuvMatrix::bt709, false);
constexpr YuvToRgb bt709Full = makeYuvToRgb(YuvMatrix::bt709, true);

const YuvToRgb& conversionFor(YuvMatrix matrix, bool fullRange) {
    switch (matrix) {
    case YuvMatrix::bt601:
        return fullRange ? bt601Full : bt601Limited;
    case YuvMatrix::bt709:
        return fullRange ? bt709Full : bt709Limited;
    }
    // Only a matrix value outside both enumerators gets here, and it falls back to the BT.601
    // limited table.
    return bt601Limited;
}

std::uint8_t clampedByte(int fixed) {
    // Half a unit is added before the shift so the result rounds: 127.5, stored as 8355840, gives
    // 128. Anything outside 0-255 is clamped.
    return static_cast<std::uint8_t>(std::clamp((fixed + (1 << (fractionBits - 1))) >> fractionBits, 0, 255));
}

DecodedImage::Pixel convert(const YuvToRgb& c, int y, int u, int v) {
    const int luma = (y - c.yOffset) * c.yGain;
    const int cb = u - 128;
    const int cr = v - 128;
    // The first value is the blue sum, the second green, the third red, then an opaque 255; green
    // subtracts both chroma terms.
    return {clampedByte(luma + c.cbToB * cb), clampedByte(luma - c.cbToG * cb - c.crToG * cr),
            clampedByte(luma + c.crToR * cr), 255};
}

bool planeFits(const Plane& plane, int width, int height) {
    // Each plane must match its expected size exactly; any stride beyond the width is row padding.
    return plane.data != nullptr && plane.width == width && plane.height == height && plane.stride >= width;
}

const std::uint8_t* sampleAt(const Plane& plane, int x, int y) {
    return plane.data + static_cast<std::ptrdiff_t>(y) * plane.stride + x;
}

} // namespace

std::optional<DecodedImage> DecodedImage::make(int width, int height, int stride,
                                               std::shared_ptr<const std::vector<std::uint8_t>> buffer) {
    if (!isPictureSizeAllowed({width, height}) || !buffer) return std::nullopt;
    if (static_cast<std::int64_t>(stride) < static_cast<std::int64_t>(width) * bytesPerPixel) return std::nullopt;
    // Every row, the last one included, needs its full stride, so stride 16 with height 2 needs 32
    // bytes.
    if (static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height) > buffer->size()) return std::nullopt;
    const Plane pixels{buffer->data(), stride, width, height};
    return DecodedImage(PixelFormat::bgra8, width, height, {pixels, Plane{}, Plane{}}, std::move(buffer),
                        YuvMatrix::bt601, true);
}

std::optional<DecodedImage> DecodedImage::makeI420(int width, int height, Plane y, Plane u, Plane v,
                                                   std::shared_ptr<const void> owner, YuvMatrix matrix,
                                                   bool fullRange) {
    if (!isPictureSizeAllowed({width, height}) || !owner) return std::nullopt;
    // Chroma planes are half size rounded up, so a 5x3 picture needs 3x2 chroma planes.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    if (!planeFits(y, width, height) || !planeFits(u, chromaWidth, chromaHeight) ||
        !planeFits(v, chromaWidth, chromaHeight)) {
        return std::nullopt;
    }
    return DecodedImage(PixelFormat::i420, width, height, {y, u, v}, std::move(owner), matrix, fullRange);
}

std::shared_ptr<const std::vector<std::uint8_t>> DecodedImage::buffer() const {
    // Only make() and toBGRA() build bgra8 pictures, and both own a vector.
    if (format_ != PixelFormat::bgra8) return nullptr;
    return std::static_pointer_cast<const std::vector<std::uint8_t>>(owner_);
}

DecodedImage::Pixel DecodedImage::pixelAt(int x, int y) const {
    if (format_ == PixelFormat::bgra8) {
        const std::uint8_t* p = sampleAt(planes_[0], x * bytesPerPixel, y);
        return Pixel{p[0], p[1], p[2], p[3]};
    }
    // Each chroma sample covers a 2x2 block of pixels, so x / 2 and y / 2 select it.
    return convert(conversionFor(matrix_, fullRange_), *sampleAt(planes_[0], x, y), *sampleAt(planes_[1], x / 2, y / 2),
                   *sampleAt(planes_[2], x / 2, y / 2));
}

std::optional<DecodedImage> DecodedImage::toBGRA() const {
    if (format_ == PixelFormat::bgra8) return *this;
    const YuvToRgb& conversion = conversionFor(matrix_, fullRange_);
    // Output rows are tightly packed: the stride is exactly width times bytesPerPixel.
    const int stride = width_ * bytesPerPixel;
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(stride) *
                                                              static_cast<std::size_t>(height_));
    for (int row = 0; row < height_; ++row) {
        const std::uint8_t* luma = sampleAt(planes_[0], 0, row);
        // Two luma rows share one chroma row, so rows 4 and 5 both read chroma row 2.
        const std::uint8_t* cb = sampleAt(planes_[1], 0, row / 2);
        const std::uint8_t* cr = sampleAt(planes_[2], 0, row / 2);
        std::uint8_t* out = pixels->data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride);
        for (int column = 0; column < width_; ++column, out += bytesPerPixel) {
            const Pixel p = convert(conversion, luma[column], cb[column / 2], cr[column / 2]);
            out[0] = p.b;
            out[1] = p.g;
            out[2] = p.r;
            out[3] = p.a;
        }
    }
    // Goes through make() so the converted picture passes the same checks as any packed one.
    return make(width_, height_, stride, std::move(pixels));
}

} // namespace tevorin::video
