#pragma once
// Writes a decoded image (either form) as a PNG file that readers see either whole or not at all.
// Thread-safety: stateless; any thread (one writer per target path at a time).
#include "video/DecodedImage.hpp"

#include <string>

namespace tevorin::video {

class PngWriter {
public:
    // Encodes with libavcodec's PNG encoder into a temporary file beside `path`, syncs it and
    // renames it over `path`. False (and no temporary file left) on any failure.
    static bool writeAtomically(const DecodedImage& image, const std::string& path);
};

} // namespace tevorin::video
