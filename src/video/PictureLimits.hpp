#pragma once
// The largest picture the student accepts from the network. A hostile sender can declare any size
// in a few hundred bytes, and a decoded 8192x8192 picture costs hundreds of MiB, so pictures are
// measured before they are decoded. The rule: neither side longer than 7680 pixels and no more
// than 7680x4320 (8K UHD) pixels in all, so 4320x7680 passes and 8192x4096 does not.
// Thread-safety: constants and pure functions; any thread.
#include <cstdint>

namespace tevorin::video {

struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};

inline constexpr int maxPictureSide = 7680;
inline constexpr std::int64_t maxPicturePixels = std::int64_t{7680} * 4320;

constexpr bool isPictureSizeAllowed(PictureSize size) {
    return size.width > 0 && size.height > 0 && size.width <= maxPictureSide && size.height <= maxPictureSide &&
           std::int64_t{size.width} * size.height <= maxPicturePixels;
}

} // namespace tevorin::video
