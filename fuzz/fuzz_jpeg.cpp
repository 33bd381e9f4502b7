// JPEG pictures of the video pipeline: any input either yields a consistent image or nothing.
#include "video/JpegDecoder.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto image = tevorin::video::JpegDecoder().decode({data, size});
    if (!image) return 0;
    if (!tevorin::video::isPictureSizeAllowed({image->width(), image->height()})) __builtin_trap();
    // Touch the last pixel so a short buffer shows up under AddressSanitizer.
    (void)image->pixelAt(image->width() - 1, image->height() - 1);
    return 0;
}
