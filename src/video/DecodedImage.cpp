#include "video/DecodedImage.hpp"

#include <cstddef>

namespace tevorin::video {

std::optional<DecodedImage> DecodedImage::make(int width, int height, int stride,
                                               std::shared_ptr<const std::vector<std::uint8_t>> buffer) {
    if (width <= 0 || height <= 0 || !buffer) return std::nullopt;
    if (static_cast<std::int64_t>(stride) < static_cast<std::int64_t>(width) * bytesPerPixel) return std::nullopt;
    if (static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height) > buffer->size()) return std::nullopt;
    return DecodedImage(width, height, stride, std::move(buffer));
}

DecodedImage::Pixel DecodedImage::pixelAt(int x, int y) const {
    const std::size_t offset =
        static_cast<std::size_t>(y) * static_cast<std::size_t>(stride_) + static_cast<std::size_t>(x) * bytesPerPixel;
    const std::uint8_t* p = buffer_->data() + offset;
    return Pixel{p[0], p[1], p[2], p[3]};
}

} // namespace tevorin::video
