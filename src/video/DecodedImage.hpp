#pragma once
// An immutable decoded picture in one of two forms:
// - i420: planar YUV 4:2:0 as the H.264 decoder produced it. Y is width x height; U and V are
//   ((width+1)/2) x ((height+1)/2), one chroma sample for each 2x2 block of luma. The screen turns it
//   into RGB on the GPU, so the CPU converts pixels only where it needs a CPU image (toBGRA, pixelAt).
// - bgra8: 8-bit B, G, R, A bytes per pixel (JPEG pictures, toBGRA()).
// Copies share the pixel memory through one owner, so handing a picture to another thread or the UI
// copies no pixels.
//
// How an i420 picture becomes RGB (renderers use exactly matrix() and fullRange(), as pixelAt does):
//   limited range (fullRange() false): Y' = (Y - 16) * 255/219, Cb = (U - 128) * 255/224, Cr likewise
//   full range    (fullRange() true):  Y' = Y,                  Cb = U - 128,             Cr = V - 128
//   R = Y' + 2(1-Kr) Cr,  G = Y' - (2 Kb (1-Kb) Cb + 2 Kr (1-Kr) Cr) / Kg,  B = Y' + 2(1-Kb) Cb,
//   clamped to 0..255, with Kg = 1 - Kr - Kb and
//   bt601: Kr = 0.299,  Kb = 0.114    (untagged streams are BT.601)
//   bt709: Kr = 0.2126, Kb = 0.0722
// Thread-safety: immutable value; any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tevorin::video {

enum class PixelFormat { bgra8, i420 };
enum class YuvMatrix { bt601, bt709 };

// The conversion below as numbers, in 8-bit units with Cb and Cr centred on 0:
// R = yGain (Y - yOffset) + crToR Cr, G = yGain (Y - yOffset) - cbToG Cb - crToG Cr, B = yGain (Y - yOffset) + cbToB
// Cb. The CPU conversion and the shell's shader both take them from here.
struct YuvToRgbCoefficients {
    double yOffset;
    double yGain;
    double crToR;
    double cbToG;
    double crToG;
    double cbToB;
};

constexpr YuvToRgbCoefficients yuvToRgbCoefficients(YuvMatrix matrix, bool fullRange) {
    const double kr = matrix == YuvMatrix::bt709 ? 0.2126 : 0.299;
    const double kb = matrix == YuvMatrix::bt709 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    const double cScale = fullRange ? 1.0 : 255.0 / 224.0;
    return {fullRange ? 0.0 : 16.0,          fullRange ? 1.0 : 255.0 / 219.0, cScale * 2 * (1 - kr),
            cScale * 2 * kb * (1 - kb) / kg, cScale * 2 * kr * (1 - kr) / kg, cScale * 2 * (1 - kb)};
}

// One plane of pixel rows: `stride` bytes from one row to the next, `width` samples used in each.
struct Plane {
    const std::uint8_t* data = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

class DecodedImage {
public:
    using PixelFormat = video::PixelFormat;
    using YuvMatrix = video::YuvMatrix;
    using Plane = video::Plane;

    static constexpr int bytesPerPixel = 4; // bgra8

    struct Pixel {
        std::uint8_t b = 0;
        std::uint8_t g = 0;
        std::uint8_t r = 0;
        std::uint8_t a = 0;
        bool operator==(const Pixel&) const = default;
    };

    // A BGRA picture. None when the size is beyond the picture limits, the stride is shorter than a
    // row or the buffer cannot hold `height` rows.
    static std::optional<DecodedImage> make(int width, int height, int stride,
                                            std::shared_ptr<const std::vector<std::uint8_t>> buffer);
    // A YUV 4:2:0 picture over planes that `owner` keeps alive (a reference to the decoder's frame,
    // say), so no pixel is copied. None when the size is beyond the picture limits, a plane has no
    // data, the wrong size or a stride shorter than its rows, or there is no owner.
    static std::optional<DecodedImage> makeI420(int width, int height, Plane y, Plane u, Plane v,
                                                std::shared_ptr<const void> owner, YuvMatrix matrix, bool fullRange);

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int planeCount() const { return format_ == PixelFormat::i420 ? 3 : 1; }
    // 0: BGRA pixels (bgra8) or Y; 1: U; 2: V. Index must be below planeCount().
    Plane plane(int index) const { return planes_[static_cast<std::size_t>(index)]; }
    // How i420 samples become RGB (see above); bgra8 pictures say bt601, full range, and mean nothing by it.
    YuvMatrix matrix() const { return matrix_; }
    bool fullRange() const { return fullRange_; }

    // Plane 0.
    int stride() const { return planes_[0].stride; }
    const std::uint8_t* data() const { return planes_[0].data; }
    // bgra8: the pixel buffer; i420: none.
    std::shared_ptr<const std::vector<std::uint8_t>> buffer() const;

    // The pixel in BGRA (alpha 255 for i420). Coordinates must lie inside the picture.
    Pixel pixelAt(int x, int y) const;
    // The picture as BGRA: itself for bgra8, one conversion of the whole picture for i420.
    std::optional<DecodedImage> toBGRA() const;

private:
    DecodedImage(PixelFormat format, int width, int height, std::array<Plane, 3> planes,
                 std::shared_ptr<const void> owner, YuvMatrix matrix, bool fullRange)
        : format_(format), width_(width), height_(height), planes_(planes), matrix_(matrix), fullRange_(fullRange),
          owner_(std::move(owner)) {}

    PixelFormat format_;
    int width_;
    int height_;
    std::array<Plane, 3> planes_;
    YuvMatrix matrix_;
    bool fullRange_;
    std::shared_ptr<const void> owner_;
};

} // namespace tevorin::video
