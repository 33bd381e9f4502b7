#include "video/JpegDecoder.hpp"

#include <turbojpeg.h>

#include <memory>
#include <type_traits>
#include <vector>

namespace tevorin::video {

namespace {

struct HandleCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<tjhandle>, HandleCloser>;

} // namespace

std::optional<DecodedImage> JpegDecoder::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    Handle handle(tjInitDecompress());
    if (!handle) return std::nullopt;

    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    const auto size = static_cast<unsigned long>(bytes.size());
    if (tjDecompressHeader3(handle.get(), bytes.data(), size, &width, &height, &subsampling, &colorspace) != 0) {
        return std::nullopt;
    }
    if (width <= 0 || height <= 0 || width > maxDimension || height > maxDimension) return std::nullopt;

    const int stride = width * DecodedImage::bytesPerPixel;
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
