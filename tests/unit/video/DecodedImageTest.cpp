#include "video/DecodedImage.hpp"

#include <gtest/gtest.h>

namespace tevorin::video {
namespace {

struct MakeCase {
    const char* name;
    int width;
    int height;
    int stride;
    std::size_t bufferSize;
    bool valid;
};

class DecodedImageMakeTest : public ::testing::TestWithParam<MakeCase> {};

TEST_P(DecodedImageMakeTest, ChecksGeometryAgainstBuffer) {
    const MakeCase& c = GetParam();
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(c.bufferSize);
    EXPECT_EQ(DecodedImage::make(c.width, c.height, c.stride, buffer).has_value(), c.valid);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodedImageMakeTest,
                         ::testing::Values(MakeCase{"tight", 2, 3, 8, 24, true},
                                           MakeCase{"paddedRows", 2, 3, 16, 48, true},
                                           MakeCase{"bufferOneByteShort", 2, 3, 8, 23, false},
                                           MakeCase{"strideShorterThanRow", 2, 3, 7, 24, false},
                                           MakeCase{"zeroWidth", 0, 3, 8, 24, false},
                                           MakeCase{"negativeHeight", 2, -1, 8, 24, false}),
                         [](const auto& info) { return info.param.name; });

TEST(DecodedImageTest, CopiesShareThePixelsAndReadBGRA) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(2 * 16, 0);
    // Second row, first pixel: B, G, R, A.
    (*pixels)[16] = 1;
    (*pixels)[17] = 2;
    (*pixels)[18] = 3;
    (*pixels)[19] = 4;
    const auto image = DecodedImage::make(2, 2, 16, pixels);
    ASSERT_TRUE(image);
    const DecodedImage copy = *image;
    EXPECT_EQ(copy.data(), image->data());
    EXPECT_EQ(copy.pixelAt(0, 1), (DecodedImage::Pixel{1, 2, 3, 4}));
    EXPECT_EQ(copy.pixelAt(1, 1), (DecodedImage::Pixel{0, 0, 0, 0}));
}

} // namespace
} // namespace tevorin::video
