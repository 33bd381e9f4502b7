// H.264 sequence parameter sets as the picture-size check reads them: any input either yields a
// size in whole macroblocks, positive and clamped, or nothing.
#include "video/H264SpsReader.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto picture = tevorin::video::readH264CodedPictureSize({data, size});
    if (!picture) return 0;
    if (picture->width <= 0 || picture->height <= 0 || picture->width % 16 != 0 || picture->height % 16 != 0) {
        __builtin_trap();
    }
    return 0;
}
