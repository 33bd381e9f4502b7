#pragma once
// Colour comparison with a tolerance for lossy codecs and colour-space rounding.
#include "video/DecodedImage.hpp"

#include <cstdlib>
#include <ostream>

namespace tevorin::test_support {

inline bool nearColour(const video::DecodedImage::Pixel& p, int r, int g, int b, int tolerance) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance &&
           p.a == 255;
}

} // namespace tevorin::test_support

namespace tevorin::video {
inline std::ostream& operator<<(std::ostream& os, const DecodedImage::Pixel& p) {
    return os << "(r=" << int(p.r) << " g=" << int(p.g) << " b=" << int(p.b) << " a=" << int(p.a) << ")";
}
} // namespace tevorin::video
