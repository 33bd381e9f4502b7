/*
 * Round-trip tests for the capture stamp. draw writes a time code into an RGB picture, and the
 * tests shrink, grow, shift, blur and add noise to it before read decodes it. stamped, rescale and
 * soften form that pipeline on single-channel Gray pictures. Further tests flip single cells to
 * show that damage makes read reject the code instead of misreading it. The last test checks where
 * placement puts the stamp and that too small a picture is refused without being touched.
 */
#include "CaptureStamp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tevorin::teacher {
namespace {

// A grey picture, one byte a pixel.
struct Gray {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    // Passes the width as the stride because the pixel rows are packed with no padding.
    CaptureStamp::GrayView view() const { return {pixels.data(), width, height, width}; }
    std::uint8_t& at(int x, int y) { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// A light, slightly textured page with `micros` stamped on it, as grey.
Gray stamped(int width, int height, std::uint32_t micros) {
    // The background bytes fall in 200..247 (200 plus 0..47). The fixed seed 7 makes every run
    // draw the same page.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width * height * 3));
    std::mt19937 random(7);
    for (auto& byte : rgb)
        byte = static_cast<std::uint8_t>(200 + random() % 48);
    EXPECT_TRUE(CaptureStamp::draw(micros, width, height, rgb.data()));
    Gray gray{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height))};
    for (std::size_t i = 0; i < gray.pixels.size(); ++i)
        gray.pixels[i] = rgb[i * 3];
    return gray;
}

// Bilinear resampling by `scale`, shifted by (dx, dy) pixels: what a view's scaling does.
Gray rescale(const Gray& in, double scale, double dx, double dy) {
    // The output size truncates. For example, 1280 × 0.6 gives 768.
    Gray out{static_cast<int>(in.width * scale), static_cast<int>(in.height * scale), {}};
    out.pixels.resize(static_cast<std::size_t>(out.width * out.height));
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            // Maps the centre of the output pixel back into the input. The clamp stops at width −
            // 1.001 so x0 + 1 stays in range. For example, scale 0.5 with no shift at x = 0 gives
            // sx = 0.5, an even blend of input pixels 0 and 1. Scale 1.5 with dx 1.5 gives −1.17,
            // which is clamped to 0.
            const double sx = std::clamp((x + 0.5 - dx) / scale - 0.5, 0.0, in.width - 1.001);
            const double sy = std::clamp((y + 0.5 - dy) / scale - 0.5, 0.0, in.height - 1.001);
            const int x0 = static_cast<int>(sx);
            const int y0 = static_cast<int>(sy);
            const double fx = sx - x0;
            const double fy = sy - y0;
            const auto p = [&](int px, int py) { return in.pixels[static_cast<std::size_t>(py * in.width + px)]; };
            const double v = (p(x0, y0) * (1 - fx) + p(x0 + 1, y0) * fx) * (1 - fy) +
                             (p(x0, y0 + 1) * (1 - fx) + p(x0 + 1, y0 + 1) * fx) * fy;
            out.pixels[static_cast<std::size_t>(y * out.width + x)] = static_cast<std::uint8_t>(std::lround(v));
        }
    }
    return out;
}

// A box blur of `radius` pixels, then uniform noise of +-`noise`: a lossy codec's softening and grain.
void soften(Gray& gray, int radius, int noise, std::uint32_t seed) {
    if (radius > 0) {
        // Blurs from a copy so pixels already averaged in this pass do not feed their neighbours.
        const Gray in = gray;
        for (int y = 0; y < gray.height; ++y) {
            for (int x = 0; x < gray.width; ++x) {
                int sum = 0;
                int count = 0;
                // The window is clipped at the edges, so count shrinks there. With radius 3, a
                // corner pixel averages 4 × 4 = 16 pixels, not 49.
                for (int by = std::max(0, y - radius); by <= std::min(gray.height - 1, y + radius); ++by) {
                    for (int bx = std::max(0, x - radius); bx <= std::min(gray.width - 1, x + radius); ++bx) {
                        sum += in.pixels[static_cast<std::size_t>(by * in.width + bx)];
                        ++count;
                    }
                }
                // Integer division rounds the average down.
                gray.at(x, y) = static_cast<std::uint8_t>(sum / count);
            }
        }
    }
    std::mt19937 random(seed);
    // With noise 0 the distribution only yields 0, so an unblurred, noise-free case leaves the
    // picture unchanged.
    std::uniform_int_distribution<int> grain(-noise, noise);
    for (auto& pixel : gray.pixels)
        pixel = static_cast<std::uint8_t>(std::clamp(pixel + grain(random), 0, 255));
}

// One round-trip case: picture size, the stamped value, the rescale factor and shift, then blur
// radius and noise amplitude.
struct RoundTrip {
    const char* name;
    int width, height;
    std::uint32_t micros;
    double scale, dx, dy;
    int blur, noise;
};

class CaptureStampRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(CaptureStampRoundTrip, ReadsTheTimeAndFindsTheFrameWhereItWasDrawn) {
    const auto& c = GetParam();
    Gray picture = rescale(stamped(c.width, c.height, c.micros), c.scale, c.dx, c.dy);
    // The noise is seeded with the stamped value, so each case gets its own grain and still
    // repeats from run to run.
    soften(picture, c.blur, c.noise, c.micros);
    const auto reading = CaptureStamp::read(picture.view());
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->micros, c.micros);
    // The black frame sits one margin cell inside the placement.
    const auto box = *CaptureStamp::placement(c.width, c.height);
    const double cell = box.width / CaptureStamp::kColumns * c.scale;
    // The tolerance grows with blur and scale. For blurredNoisy it is 2 + 3 + 1 = 6 px, and the
    // frame width may be off by twice that, 12 px.
    const double tolerance = 2 + c.blur + c.scale;
    // The expected frame start is the placement box plus one cell, carried through the same scale
    // and shift that rescale applied.
    EXPECT_NEAR(reading->frame.x, (box.x + box.width / CaptureStamp::kColumns) * c.scale + c.dx, tolerance);
    EXPECT_NEAR(reading->frame.y, (box.y + box.height / CaptureStamp::kRows) * c.scale + c.dy, tolerance);
    EXPECT_NEAR(reading->frame.width, cell * CaptureStamp::kFramedColumns, 2 * tolerance);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureStampRoundTrip,
                         testing::Values(RoundTrip{"clean1080p", 1920, 1080, 0x12345678, 1, 0, 0, 0, 0},
                                         RoundTrip{"allOnes", 1280, 720, 0xFFFFFFFF, 1, 0, 0, 0, 0},
                                         RoundTrip{"zero", 1280, 720, 0, 1, 0, 0, 0, 0},
                                         RoundTrip{"blurredNoisy", 1280, 720, 0x80000001, 1, 0, 0, 3, 40},
                                         RoundTrip{"shrunkOffset", 1280, 720, 0x0BADF00D, 0.6, 3.3, 7.7, 1, 20},
                                         RoundTrip{"grown", 640, 480, 0xDEADBEEF, 1.5, 1.5, 0, 2, 30},
                                         RoundTrip{"smallPicture", 320, 240, 2024, 1, 0, 0, 1, 25},
                                         RoundTrip{"smallShrunk", 320, 240, 987654321, 0.5, 0, 2, 0, 10}),
                         [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// The middle pixel of data cell `index` (row by row) of a picture stamped at its own size.
std::pair<int, int> dataCellCentre(int width, int height, int index) {
    // Data cells start at column 2 and row 2, past the margin cell and the frame cell. Index 0
    // therefore centres at box.x + 2·cell + cell/2, and the index runs across each row before
    // moving down.
    const auto box = *CaptureStamp::placement(width, height);
    const int cell = box.width / CaptureStamp::kColumns;
    const int column = 2 + index % CaptureStamp::kDataColumns;
    const int row = 2 + index / CaptureStamp::kDataColumns;
    return {box.x + column * cell + cell / 2, box.y + row * cell + cell / 2};
}

// Paints a cell-sized square around (x, y) in the opposite colour.
void flip(Gray& gray, std::pair<int, int> centre, int cell) {
    // Chooses the colour opposite to the centre pixel: a dark cell becomes 240 and a light one
    // becomes 10.
    const std::uint8_t value = gray.at(centre.first, centre.second) < 128 ? 240 : 10;
    for (int y = centre.second - cell / 2; y < centre.second + cell / 2; ++y)
        for (int x = centre.first - cell / 2; x < centre.first + cell / 2; ++x)
            gray.at(x, y) = value;
}

TEST(CaptureStamp, EveryDamagedDataCellIsRejectedNotMisread) {
    constexpr int width = 640, height = 480;
    const Gray intact = stamped(width, height, 0x5A5AA5A5);
    ASSERT_TRUE(CaptureStamp::read(intact.view()).has_value());
    const int cell = CaptureStamp::placement(width, height)->width / CaptureStamp::kColumns;
    for (int index = 0; index < CaptureStamp::kDataColumns * CaptureStamp::kDataRows; ++index) {
        // Each index starts from a fresh copy, so earlier iterations leave no damage behind.
        Gray damaged = intact;
        flip(damaged, dataCellCentre(width, height, index), cell);
        EXPECT_FALSE(CaptureStamp::read(damaged.view()).has_value()) << "cell " << index;
        // Two cells at once, too: the second one further on.
        flip(damaged, dataCellCentre(width, height, (index * 7 + 5) % 48), cell);
        // If the second index were the first one again, flipping it would restore the cell, so the
        // check only runs for a different index.
        if ((index * 7 + 5) % 48 != index) {
            EXPECT_FALSE(CaptureStamp::read(damaged.view()).has_value()) << "cells " << index << " and more";
        }
    }
}

TEST(CaptureStamp, ABrokenFrameOrNoCodeReadsAsNothing) {
    constexpr int width = 640, height = 480;
    const auto box = *CaptureStamp::placement(width, height);
    const int cell = box.width / CaptureStamp::kColumns;
    Gray broken = stamped(width, height, 42);
    // The frame's top right corner cell turned white: the code's outline is gone.
    flip(broken, {box.x + box.width - cell - cell / 2, box.y + cell + cell / 2}, cell);
    EXPECT_FALSE(CaptureStamp::read(broken.view()).has_value());

    // A uniform page of value 230, then ±20 grain with no blur: texture but no code.
    Gray blank{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height), 230)};
    soften(blank, 0, 20, 3);
    EXPECT_FALSE(CaptureStamp::read(blank.view()).has_value());
    // A default-constructed view, with no pixels, must also read as nothing.
    EXPECT_FALSE(CaptureStamp::read({}).has_value());
}

TEST(CaptureStamp, SitsTopRightInWholeMacroblocksAwayFromTheCounter) {
    struct Size {
        int width, height;
    };
    // Runs the same checks over several common sizes, from 320×240 up to 3840×2160.
    for (const auto [width, height] : {Size{1920, 1080}, Size{1280, 720}, Size{3840, 2160}, Size{320, 240}}) {
        const auto box = CaptureStamp::placement(width, height);
        ASSERT_TRUE(box.has_value()) << width << "x" << height;
        // The box's x must fall on a 16-pixel boundary.
        EXPECT_EQ(box->x % 16, 0);
        EXPECT_EQ(box->y, 0);
        EXPECT_GE(box->x, width / 2);
        EXPECT_LE(box->x + box->width, width);
        EXPECT_LE(box->height, height / 2);
        const int cell = box->width / CaptureStamp::kColumns;
        EXPECT_EQ(box->height, cell * CaptureStamp::kRows);
        // Cells are only required to be multiples of 16 from 720 lines up. The 320×240 picture is
        // exempt.
        if (height >= 720) {
            EXPECT_EQ(cell % 16, 0) << width << "x" << height;
        }
    }
    // A 64×32 picture has no placement. draw must return false and leave every byte at its fill
    // value of 128.
    EXPECT_FALSE(CaptureStamp::placement(64, 32).has_value());
    std::vector<std::uint8_t> tiny(64 * 32 * 3, 128);
    EXPECT_FALSE(CaptureStamp::draw(1, 64, 32, tiny.data()));
    EXPECT_TRUE(std::all_of(tiny.begin(), tiny.end(), [](std::uint8_t b) { return b == 128; }));
}

} // namespace
} // namespace tevorin::teacher
