#pragma once
// Decodes one JPEG picture (the pipeline's bare-JPEG frames) into a BGRA image with libjpeg-turbo.
// Thread-safety: stateless; any thread, concurrently.
#include "video/DecodedImage.hpp"
#include "video/StillImageDecoder.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace tevorin::video {

class JpegDecoder final : public StillImageDecoder {
public:
    // Reads the frame header only.
    std::optional<PictureSize> declaredPictureSize(std::span<const std::uint8_t> bytes) const override;
    // None when the data is not a decodable JPEG or its size is beyond the picture limits; the size
    // is checked before any pixel buffer is allocated.
    std::optional<DecodedImage> decode(std::span<const std::uint8_t> bytes) override;
};

} // namespace tevorin::video
