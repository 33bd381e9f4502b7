/*
 * Checks the JPEG decoder on real libjpeg-turbo output. A solid-colour picture must decode to BGRA
 * with the encoded size and colour. Empty, malformed, truncated or over-wide input must yield an
 * empty optional. A width patched to exactly maxPictureSide must still decode. withWidth edits the
 * SOF0 frame header in place, so the size limit can be reached without encoding a huge picture.
 */
#include "video/JpegDecoder.hpp"

#include "unit/video/ColourMatch.hpp"
#include "unit/video/JpegFixture.hpp"
#include "util/ByteOrder.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tevorin::video {
namespace {

using tevorin::test_support::makeJpeg;

// Rewrites the width in the baseline frame header (SOF0: FF C0, length, precision, height, width).
util::Bytes withWidth(util::Bytes jpeg, std::uint16_t width) {
    // The loop stops while nine bytes remain, so the width bytes at i+7 and i+8 are always in
    // range. Only the first FF C0 pair is patched. An empty result means no such pair was found.
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    }
    return {};
}

TEST(JpegDecoderTest, DecodesToBGRAOfTheRightSizeAndColour) {
    const util::Bytes jpeg = makeJpeg(48, 32, 220, 120, 30);
    ASSERT_FALSE(jpeg.empty());
    const auto image = JpegDecoder().decode(jpeg);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 48);
    EXPECT_EQ(image->height(), 32);
    // The two opposite corners and the centre are compared against the encoded colour 220,120,30
    // through nearColour.
    for (auto [x, y] : {std::pair{0, 0}, {24, 16}, {47, 31}}) {
        EXPECT_PRED5(test_support::nearColour, image->pixelAt(x, y), 220, 120, 30, 4) << "at " << x << "," << y;
    }
}

struct RejectCase {
    const char* name;
    std::function<util::Bytes()> data;
};

class JpegDecoderRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(JpegDecoderRejectTest, YieldsNothing) {
    const util::Bytes data = GetParam().data();
    EXPECT_FALSE(JpegDecoder().decode(data).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegDecoderRejectTest,
    ::testing::Values(RejectCase{"empty", [] { return util::Bytes{}; }},
                      RejectCase{"notAJpeg", [] { return util::Bytes{0xFF, 0xD8, 0x01, 0x02, 0x03, 0x04}; }},
                      RejectCase{"headerCutShort",
                                 [] {
                                     util::Bytes jpeg = makeJpeg(16, 16, 1, 2, 3);
                                     // Keeping only the first 20 bytes leaves the FF D8 start
                                     // marker but not a complete set of headers, so decoding has
                                     // to stop short.
                                     jpeg.resize(20);
                                     return jpeg;
                                 }},
                      RejectCase{"widthAboveTheLimit",
                                 [] { return withWidth(makeJpeg(16, 16, 1, 2, 3), maxPictureSide + 1); }}),
    [](const auto& info) { return info.param.name; });

TEST(JpegDecoderTest, TheLargestAllowedSideStillDecodes) {
    // Patched header, original scan: decoding may warn about missing data but keeps the size.
    const util::Bytes jpeg = withWidth(makeJpeg(16, 8, 1, 2, 3), maxPictureSide);
    ASSERT_FALSE(jpeg.empty());
    const auto image = JpegDecoder().decode(jpeg);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), maxPictureSide);
    EXPECT_EQ(image->height(), 8);
}

} // namespace
} // namespace tevorin::video
