/*
 * Checks DecodedImage from the outside: make() and makeI420() must accept only geometry that their
 * buffer can hold, pixelAt() and toBGRA() must agree and convert YUV with the image's own matrix
 * and range, and copies must share the pixel owner. I420Buffer places the luma plane, then U, then
 * V in one shared vector and can pad every row with a marker value, so a test can build a picture
 * of any size and change single samples. Each parameterised suite is a table of cases, and the
 * lambda given to INSTANTIATE_TEST_SUITE_P turns each case's name into the test name.
 */
#include "video/DecodedImage.hpp"

#include "unit/video/ColourMatch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tevorin::video {
namespace {

using test_support::nearColour;

// One row of the make() table: the picture size, the row stride in bytes, the size of a
// zero-filled buffer, and whether make() should return an image.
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
    // Only the size of the buffer matters here, so its bytes stay zero.
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(c.bufferSize);
    EXPECT_EQ(DecodedImage::make(c.width, c.height, c.stride, buffer).has_value(), c.valid);
}

// Worked numbers: a 2x3 BGRA row takes 2*4 = 8 bytes, so with stride 8 the last row ends at 2*8+8
// = 24 and 23 bytes is one short. Stride 7 cannot hold a row. The last case has exactly enough
// bytes for 7682 pixels, so only a limit on width can reject it.
INSTANTIATE_TEST_SUITE_P(Cases, DecodedImageMakeTest,
                         ::testing::Values(MakeCase{"tight", 2, 3, 8, 24, true},
                                           MakeCase{"paddedRows", 2, 3, 16, 48, true},
                                           MakeCase{"bufferOneByteShort", 2, 3, 8, 23, false},
                                           MakeCase{"strideShorterThanRow", 2, 3, 7, 24, false},
                                           MakeCase{"zeroWidth", 0, 3, 8, 24, false},
                                           MakeCase{"negativeHeight", 2, -1, 8, 24, false},
                                           MakeCase{"widerThanThePictureLimit", 7682, 1, 4 * 7682, 4 * 7682, false}),
                         [](const auto& info) { return info.param.name; });

// Two rows of 16 bytes each, so offset 16 is the pixel at x 0, y 1, and offset 20 is the pixel at
// x 1, y 1.
TEST(DecodedImageTest, CopiesShareThePixelsAndReadBGRA) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(2 * 16, 0);
    // Second row, first pixel: B, G, R, A.
    (*pixels)[16] = 1;
    (*pixels)[17] = 2;
    (*pixels)[18] = 3;
    (*pixels)[19] = 4;
    const auto image = DecodedImage::make(2, 2, 16, pixels);
    ASSERT_TRUE(image);
    // The copy must report the same data pointer, stride and owner as the buffer it came from.
    // This shows that copying an image does not copy its pixels.
    const DecodedImage copy = *image;
    EXPECT_EQ(copy.format(), PixelFormat::bgra8);
    EXPECT_EQ(copy.planeCount(), 1);
    EXPECT_EQ(copy.plane(0).data, pixels->data());
    EXPECT_EQ(copy.plane(0).stride, 16);
    EXPECT_EQ(copy.plane(0).width, 2);
    EXPECT_EQ(copy.buffer(), pixels);
    EXPECT_EQ(copy.pixelAt(0, 1), (DecodedImage::Pixel{1, 2, 3, 4}));
    // Bytes 20 to 23 are still zero, including alpha, so pixelAt() is expected to return a zero
    // alpha as stored.
    EXPECT_EQ(copy.pixelAt(1, 1), (DecodedImage::Pixel{0, 0, 0, 0}));
    // toBGRA() on an image that is already BGRA is expected to return the same pixels without a
    // copy, so the data pointers match.
    const auto same = copy.toBGRA();
    ASSERT_TRUE(same);
    EXPECT_EQ(same->data(), pixels->data());
}

// Planes of a 4:2:0 picture in one buffer, every row padded by `padding` bytes of `padValue`.
struct I420Buffer {
    // Strides are the row width plus padding, and chroma width rounds up. For example, width 3,
    // height 3 and padding 5 give lumaStride 8, chromaStride 7 and 8*3 + 2*7*2 = 52 bytes. The
    // whole vector starts as padValue, and then only the picture area is zeroed, so padValue stays
    // in the padding alone.
    I420Buffer(int width, int height, int padding = 0, std::uint8_t padValue = 0)
        : lumaStride(width + padding), chromaStride((width + 1) / 2 + padding), width(width), height(height),
          bytes(std::make_shared<std::vector<std::uint8_t>>(
              static_cast<std::size_t>(lumaStride * height + 2 * chromaStride * ((height + 1) / 2)), padValue)) {
        for (int row = 0; row < height; ++row)
            std::fill_n(sample(0, 0, row), width, 0);
        for (int plane = 1; plane < 3; ++plane)
            for (int row = 0; row < (height + 1) / 2; ++row)
                std::fill_n(sample(plane, 0, row), (width + 1) / 2, 0);
    }
    // U starts right after the last luma row and V right after the last U row, each taking (height
    // + 1) / 2 chroma rows.
    std::uint8_t* planeStart(int plane) {
        const int chromaBytes = chromaStride * ((height + 1) / 2);
        return bytes->data() + (plane == 0 ? 0 : lumaStride * height + (plane - 1) * chromaBytes);
    }
    // Gives a pointer to one sample of a plane; x and y are not checked, so callers stay inside
    // the picture.
    std::uint8_t* sample(int plane, int x, int y) {
        return planeStart(plane) + y * (plane == 0 ? lumaStride : chromaStride) + x;
    }
    // Writes only the picture area of each plane and leaves the padding untouched.
    void fill(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
        for (int row = 0; row < height; ++row)
            std::fill_n(sample(0, 0, row), width, y);
        for (int row = 0; row < (height + 1) / 2; ++row) {
            std::fill_n(sample(1, 0, row), (width + 1) / 2, u);
            std::fill_n(sample(2, 0, row), (width + 1) / 2, v);
        }
    }
    // Describes a plane as data, stride, width and height, with the chroma size rounded up as in
    // the constructor.
    Plane plane(int index) {
        return index == 0 ? Plane{planeStart(0), lumaStride, width, height}
                          : Plane{planeStart(index), chromaStride, (width + 1) / 2, (height + 1) / 2};
    }
    // Passes the shared vector as the owner, so the image keeps the samples alive on its own.
    std::optional<DecodedImage> image(YuvMatrix matrix = YuvMatrix::bt601, bool fullRange = false) {
        return DecodedImage::makeI420(width, height, plane(0), plane(1), plane(2), bytes, matrix, fullRange);
    }

    int lumaStride;
    int chromaStride;
    int width;
    int height;
    std::shared_ptr<std::vector<std::uint8_t>> bytes;
};

// planeToChange -1 leaves all planes as built. Otherwise, each nonzero field of change replaces
// that field of the chosen plane, and a change that is all zero nulls that plane's data. withOwner
// false passes a null owner.
struct I420GeometryCase {
    const char* name;
    int width;
    int height;
    // Changes to the planes of a well-formed picture of that size.
    int planeToChange = -1;
    Plane change{};
    bool withOwner = true;
    bool valid = true;
};

class DecodedImageI420GeometryTest : public ::testing::TestWithParam<I420GeometryCase> {};

TEST_P(DecodedImageI420GeometryTest, ChecksEveryPlaneAgainstThePictureSize) {
    const I420GeometryCase& c = GetParam();
    // The buffer is at least 2x2 even when the picture size under test is zero, so every plane
    // still points at real memory and only the size can cause a rejection.
    I420Buffer buffer(c.width > 0 ? c.width : 2, c.height > 0 ? c.height : 2);
    std::array<Plane, 3> planes{buffer.plane(0), buffer.plane(1), buffer.plane(2)};
    if (c.planeToChange >= 0) {
        Plane& p = planes[static_cast<std::size_t>(c.planeToChange)];
        if (c.change.stride != 0) p.stride = c.change.stride;
        if (c.change.width != 0) p.width = c.change.width;
        if (c.change.height != 0) p.height = c.change.height;
        // This all-zero branch is how the noChromaData case removes the U plane's data.
        if (c.change.stride == 0 && c.change.width == 0 && c.change.height == 0) p.data = nullptr;
    }
    const auto image = DecodedImage::makeI420(c.width, c.height, planes[0], planes[1], planes[2],
                                              c.withOwner ? std::shared_ptr<const void>(buffer.bytes) : nullptr,
                                              YuvMatrix::bt601, false);
    // A successful makeI420() must also hand the planes through unchanged; the loop below compares
    // pointers and strides, not copies.
    ASSERT_EQ(image.has_value(), c.valid);
    if (!image) return;
    EXPECT_EQ(image->format(), PixelFormat::i420);
    EXPECT_EQ(image->planeCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(image->plane(i).data, planes[static_cast<std::size_t>(i)].data);
        EXPECT_EQ(image->plane(i).stride, planes[static_cast<std::size_t>(i)].stride);
    }
}

// Worked numbers: a 5x3 picture needs 3x2 chroma, so a U width of 2 is rounded down, and a 4x4
// picture needs chroma 2 rows high, not 4. Width 6 needs 3-byte chroma rows, so a V stride of 2 is
// too short. A luma stride of 3 cannot hold 4 pixels.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodedImageI420GeometryTest,
    ::testing::Values(I420GeometryCase{"even", 4, 2}, I420GeometryCase{"oddSizesRoundChromaUp", 5, 3},
                      I420GeometryCase{"lumaStrideShorterThanRow", 4, 2, 0, Plane{nullptr, 3, 0, 0}, true, false},
                      I420GeometryCase{"chromaStrideShorterThanRow", 6, 2, 2, Plane{nullptr, 2, 0, 0}, true, false},
                      I420GeometryCase{"chromaRoundedDown", 5, 3, 1, Plane{nullptr, 0, 2, 0}, true, false},
                      I420GeometryCase{"chromaFullHeight", 4, 4, 2, Plane{nullptr, 0, 0, 4}, true, false},
                      I420GeometryCase{"lumaTooShort", 4, 4, 0, Plane{nullptr, 0, 0, 3}, true, false},
                      I420GeometryCase{"noChromaData", 4, 2, 1, Plane{}, true, false},
                      I420GeometryCase{"noOwner", 4, 2, -1, Plane{}, false, false},
                      I420GeometryCase{"zeroHeight", 4, 0, -1, Plane{}, true, false},
                      I420GeometryCase{"tallerThanThePictureLimit", 2, 7682, -1, Plane{}, true, false}),
    [](const auto& info) { return info.param.name; });

// One colour case: the image's matrix and range, one Y, U and V value for every sample, and the
// RGB that conversion should give.
struct ColourCase {
    const char* name;
    YuvMatrix matrix;
    bool fullRange;
    std::uint8_t y, u, v;
    int r, g, b;
};

class DecodedImageColourTest : public ::testing::TestWithParam<ColourCase> {};

// Samples as the standard matrices encode these colours; 8-bit rounding allows an error of 2.
TEST_P(DecodedImageColourTest, PixelAtAndToBGRAConvertWithTheImagesMatrixAndRange) {
    const ColourCase& c = GetParam();
    // An odd 3x3 size gives chroma rounded up to 2x2, and the non-zero padding of 0x77 would shift
    // the colours if a conversion read past a row.
    I420Buffer buffer(3, 3, 5, 0x77);
    buffer.fill(c.y, c.u, c.v);
    const auto image = buffer.image(c.matrix, c.fullRange);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->matrix(), c.matrix);
    EXPECT_EQ(image->fullRange(), c.fullRange);
    const auto bgra = image->toBGRA();
    ASSERT_TRUE(bgra);
    ASSERT_EQ(bgra->format(), PixelFormat::bgra8);
    ASSERT_EQ(bgra->width(), 3);
    ASSERT_EQ(bgra->height(), 3);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            // Every pixel of a flat picture must convert to the same colour within 2 per channel,
            // and its alpha must be 255.
            EXPECT_PRED5(nearColour, image->pixelAt(x, y), c.r, c.g, c.b, 2) << "at " << x << "," << y;
            // toBGRA() must give exactly what pixelAt() gives, so both paths share one conversion.
            EXPECT_EQ(bgra->pixelAt(x, y), image->pixelAt(x, y)) << "at " << x << "," << y;
        }
    }
}

// Limited range puts black at Y 16 and white at Y 235 with neutral chroma at 128, while full range
// uses Y directly, so full-range Y 16 is grey 16. Worked example: limited grey Y 126 gives
// (126-16)*255/219 ≈ 128.1, which rounds to 128.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodedImageColourTest,
    ::testing::Values(ColourCase{"limited601White", YuvMatrix::bt601, false, 235, 128, 128, 255, 255, 255},
                      ColourCase{"limited601Black", YuvMatrix::bt601, false, 16, 128, 128, 0, 0, 0},
                      ColourCase{"limited601Grey", YuvMatrix::bt601, false, 126, 128, 128, 128, 128, 128},
                      ColourCase{"limited601Red", YuvMatrix::bt601, false, 81, 90, 240, 255, 0, 0},
                      ColourCase{"limited601Green", YuvMatrix::bt601, false, 145, 54, 34, 0, 255, 0},
                      ColourCase{"limited601Blue", YuvMatrix::bt601, false, 41, 240, 110, 0, 0, 255},
                      ColourCase{"limited709White", YuvMatrix::bt709, false, 235, 128, 128, 255, 255, 255},
                      ColourCase{"limited709Red", YuvMatrix::bt709, false, 63, 102, 240, 255, 0, 0},
                      ColourCase{"limited709Blue", YuvMatrix::bt709, false, 32, 240, 118, 0, 0, 255},
                      ColourCase{"full601White", YuvMatrix::bt601, true, 255, 128, 128, 255, 255, 255},
                      ColourCase{"full601DarkGrey", YuvMatrix::bt601, true, 16, 128, 128, 16, 16, 16},
                      ColourCase{"full601Red", YuvMatrix::bt601, true, 76, 85, 255, 255, 0, 0},
                      ColourCase{"full709Red", YuvMatrix::bt709, true, 54, 99, 255, 255, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(DecodedImageTest, EachChromaSampleColoursItsTwoByTwoBlockAndPaddingIsNeverRead) {
    // 3x3 luma, 2x2 chroma: the right column and bottom row have chroma blocks of their own.
    I420Buffer buffer(3, 3, 4, 0xFF);
    // Y 126 with neutral chroma is the limited-range grey 128 from the colour table.
    buffer.fill(126, 128, 128);
    *buffer.sample(1, 1, 0) = 240; // U of the top-right block: bluish
    *buffer.sample(2, 0, 1) = 240; // V of the bottom-left block: reddish
    // The default image uses BT.601 and limited range.
    const auto image = buffer.image();
    ASSERT_TRUE(image);
    const auto bgra = image->toBGRA();
    ASSERT_TRUE(bgra);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            const DecodedImage::Pixel p = image->pixelAt(x, y);
            // U sample (1,0) covers luma columns 2 to 3 of rows 0 and 1; the picture has only
            // column 2, so the top-right block is x 2, y 0 to 1.
            const bool blueBlock = x == 2 && y < 2;
            // V sample (0,1) covers luma rows 2 to 3 of columns 0 and 1; only row 2 exists, so the
            // bottom-left block is x 0 to 1, y 2.
            const bool redBlock = x < 2 && y == 2;
            EXPECT_EQ(p.b > 200, blueBlock) << "at " << x << "," << y;
            EXPECT_EQ(p.r > 200, redBlock) << "at " << x << "," << y;
            if (!blueBlock && !redBlock) {
                // Every other pixel must stay grey, which also shows that the 0xFF padding beside
                // each chroma row is never read.
                EXPECT_PRED5(nearColour, p, 128, 128, 128, 2) << "at " << x << "," << y;
            }
            EXPECT_EQ(bgra->pixelAt(x, y), p) << "at " << x << "," << y;
        }
    }
}

TEST(DecodedImageTest, TheOwnerLivesAsLongAsAnyCopyOfTheImage) {
    // Watches the sample vector without owning it, so the test can tell exactly when the last
    // owner lets go.
    std::weak_ptr<const std::vector<std::uint8_t>> watched;
    std::optional<DecodedImage> copy;
    {
        I420Buffer buffer(4, 2);
        watched = buffer.bytes;
        const auto image = buffer.image();
        ASSERT_TRUE(image);
        // The copy is taken inside the scope, so only the copy is left once buffer and image are
        // destroyed.
        copy = *image;
        EXPECT_EQ(copy->plane(1).data, image->plane(1).data);
    }
    // The copy alone keeps the vector alive after the buffer and the original image are gone.
    EXPECT_FALSE(watched.expired());
    // For this I420 image the test expects buffer() to be null even while the owner lives, so the
    // owner is watched through the weak pointer instead.
    EXPECT_EQ(copy->buffer(), nullptr);
    copy.reset();
    // Resetting the last copy releases the vector.
    EXPECT_TRUE(watched.expired());
}

} // namespace
} // namespace tevorin::video
