#pragma once
// Small real JPEGs for the decoder and pipeline tests.
#include "util/ByteOrder.hpp"

#include <turbojpeg.h>

#include <cstdint>

namespace tevorin::test_support {

// A solid-colour JPEG made with libjpeg-turbo (4:4:4, so colours survive exactly enough to check).
inline util::Bytes makeJpeg(int width, int height, std::uint8_t r = 0x80, std::uint8_t g = 0x80,
                            std::uint8_t b = 0x80) {
    util::Bytes bgra;
    bgra.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int i = 0; i < width * height; ++i)
        bgra.insert(bgra.end(), {b, g, r, 255});
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int status =
        tjCompress2(handle, bgra.data(), width, width * 4, height, TJPF_BGRA, &jpeg, &size, TJSAMP_444, 95, 0);
    util::Bytes out;
    if (status == 0) out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

} // namespace tevorin::test_support
