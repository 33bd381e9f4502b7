#pragma once
// Decodes a single still picture (JPEG) to an image.
// Thread-safety: implementations are safe to call from any one thread at a time.
#include "video/DecodedImage.hpp"
#include "video/PictureLimits.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace tevorin::video {

class StillImageDecoder {
public:
    virtual ~StillImageDecoder() = default;
    // The size the picture's header declares, read without decoding; none when there is no header.
    virtual std::optional<PictureSize> declaredPictureSize(std::span<const std::uint8_t> data) const = 0;
    // The first picture of `data`, or nothing when it cannot be decoded.
    virtual std::optional<DecodedImage> decode(std::span<const std::uint8_t> data) = 0;
};

} // namespace tevorin::video
