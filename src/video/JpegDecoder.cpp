/*
 * Turns JPEG bytes into a declared size or a BGRA image with libjpeg-turbo. Each call opens its
 * own decompressor handle, and the Handle deleter destroys it on every return path, so calls share
 * no state. decode reads the header first, checks the size against the picture limits, and only
 * then allocates the pixel buffer. A header declaring 8192x4096 is therefore refused before any
 * memory is reserved for it.
 */
#include "video/JpegDecoder.hpp"

#include <turbojpeg.h>

#include <memory>
#include <type_traits>
#include <vector>

namespace tevorin::video {

namespace {

// This deleter for unique_ptr calls tjDestroy, so the handle is released however the calling
// function returns.
struct HandleCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<tjhandle>, HandleCloser>;

std::optional<PictureSize> readHeader(tjhandle handle, std::span<const std::uint8_t> bytes) {
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    // Parses markers only as far as the frame header; subsampling and colorspace are read here
    // too, but only the size is returned.
    if (tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                            &subsampling, &colorspace) != 0) {
        return std::nullopt;
    }
    return PictureSize{width, height};
}

} // namespace

std::optional<PictureSize> JpegDecoder::declaredPictureSize(std::span<const std::uint8_t> bytes) const {
    if (bytes.empty()) return std::nullopt;
    Handle handle(tjInitDecompress());
    if (!handle) return std::nullopt;
    return readHeader(handle.get(), bytes);
}

std::optional<DecodedImage> JpegDecoder::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    Handle handle(tjInitDecompress());
    if (!handle) return std::nullopt;

    const std::optional<PictureSize> declared = readHeader(handle.get(), bytes);
    if (!declared || !isPictureSizeAllowed(*declared)) return std::nullopt;
    const auto [width, height] = *declared;
    const auto size = static_cast<unsigned long>(bytes.size());

    const int stride = width * DecodedImage::bytesPerPixel;
    // The product is taken in size_t, not int; for example, 7680x4320 passes the limits and gets
    // one buffer of stride times 4320 bytes.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(stride) *
                                                              static_cast<std::size_t>(height));
    if (tjDecompress2(handle.get(), bytes.data(), size, pixels->data(), width, stride, height, TJPF_BGRA, 0) != 0 &&
        tjGetErrorCode(handle.get()) != TJERR_WARNING) {
        // Warnings (a truncated scan, for one) still leave a whole picture behind; fatal errors do not.
        return std::nullopt;
    }
    return DecodedImage::make(width, height, stride, std::move(pixels));
}

} // namespace tevorin::video
