/*
 * Encodes a 32-bit microsecond time as a black-and-white grid drawn into an RGB frame, and finds
 * and decodes such a grid in a grey image. The data cells hold the time followed by its CRC-16,
 * inside a black border one cell thick, with white cells around that. draw places the grid near
 * the top right through placement and paints each cell as a solid square. read thresholds the
 * image, flood-fills each dark region and passes each region shaped like the framed grid to
 * decodeFrame, which samples cell middles, requires a dark border and checks the CRC.
 */
#include "CaptureStamp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <vector>

namespace tevorin::teacher {

namespace {

// Each data cell carries one bit; the static_assert ties the grid's size to the 48 bits that
// codeBits produces.
constexpr int kDataBits = CaptureStamp::kDataColumns * CaptureStamp::kDataRows;
constexpr int kTimeBits = 32;
static_assert(kDataBits == kTimeBits + 16, "the grid holds the time and its CRC-16, nothing else");

// CRC-16/CCITT-FALSE: all-white (zero) cells do not check out.
std::uint16_t crc16(std::uint32_t value) {
    std::uint16_t crc = 0xFFFF;
    // Feeds the four bytes of value into the CRC, most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) {
        crc ^= static_cast<std::uint16_t>(((value >> shift) & 0xFF) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::uint64_t codeBits(std::uint32_t micros) {
    // The time fills the upper 32 of 48 bits and the CRC the low 16; the bits above 48 stay zero.
    return (static_cast<std::uint64_t>(micros) << 16) | crc16(micros);
}

// Bit `index` of the grid, counted row by row from the top left, most significant first.
bool dataBit(std::uint64_t bits, int index) {
    // Index 0 reads bit 47, the time's top bit, and index 47 reads the CRC's lowest bit.
    return (bits >> (kDataBits - 1 - index)) & 1;
}

int cellSize(int height) {
    // Cells grow with the frame height: 360 lines gives 8-pixel cells, 1080 gives 16 and 2160
    // gives 32.
    return height >= 1440 ? 32 : height >= 480 ? 16 : 8;
}

// The grey mean over the middle half of one cell of `frame`, a kFramedColumns x kFramedRows grid.
int cellMean(const CaptureStamp::GrayView& view, const CaptureStamp::Box& frame, int column, int row) {
    const double cw = static_cast<double>(frame.width) / CaptureStamp::kFramedColumns;
    const double ch = static_cast<double>(frame.height) / CaptureStamp::kFramedRows;
    // Sampling the middle half of each cell keeps blurred edges and scaling error out of the mean.
    // If a 100-pixel-wide frame had 10 columns, column 2 would cover x offsets 23 up to but not
    // including 28.
    const int x0 = frame.x + static_cast<int>(std::lround((column + 0.25) * cw));
    // Each sample area is at least one pixel wide and tall, so the division below never divides by
    // zero.
    const int x1 = std::max(x0 + 1, frame.x + static_cast<int>(std::lround((column + 0.75) * cw)));
    const int y0 = frame.y + static_cast<int>(std::lround((row + 0.25) * ch));
    const int y1 = std::max(y0 + 1, frame.y + static_cast<int>(std::lround((row + 0.75) * ch)));
    long sum = 0;
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* line = view.pixels + static_cast<std::ptrdiff_t>(y) * view.stride;
        for (int x = x0; x < x1; ++x)
            sum += line[x];
    }
    return static_cast<int>(sum / (static_cast<long>(x1 - x0) * (y1 - y0)));
}

std::optional<std::uint32_t> decodeFrame(const CaptureStamp::GrayView& view, const CaptureStamp::Box& frame,
                                         int threshold) {
    std::uint64_t bits = 0;
    for (int row = 0; row < CaptureStamp::kFramedRows; ++row) {
        for (int column = 0; column < CaptureStamp::kFramedColumns; ++column) {
            // Cells are read in the same row-major order in which draw writes them, so shifting in
            // each data cell rebuilds the 48-bit code.
            const bool dark = cellMean(view, frame, column, row) < threshold;
            const bool border = row == 0 || column == 0 || row == CaptureStamp::kFramedRows - 1 ||
                                column == CaptureStamp::kFramedColumns - 1;
            if (border) {
                // A light cell anywhere on the border rejects this region at once.
                if (!dark) return std::nullopt;
                continue;
            }
            bits = (bits << 1) | (dark ? 1 : 0);
        }
    }
    const auto micros = static_cast<std::uint32_t>(bits >> 16);
    // A dark region that merely has the grid's shape decodes to arbitrary bits and almost always
    // fails here.
    if (crc16(micros) != (bits & 0xFFFF)) return std::nullopt;
    return micros;
}

} // namespace

std::optional<CaptureStamp::Box> CaptureStamp::placement(int width, int height) {
    const int cell = cellSize(height);
    // The box covers the whole grid, white surround included, and starts at y 0.
    Box box{0, 0, kColumns * cell, kRows * cell};
    // Whole macroblocks from the left as well as from the top.
    box.x = (width - box.width) / 16 * 16;
    // A 1366-pixel-wide frame with a 400-pixel box gives x = 966/16*16 = 960. The box must still
    // start in the right half and take at most half the height, otherwise nothing is drawn.
    if (box.x < width / 2 || box.height > height / 2) return std::nullopt;
    return box;
}

bool CaptureStamp::draw(std::uint32_t micros, int width, int height, std::uint8_t* rgb) {
    const auto box = placement(width, height);
    if (!box) return false;
    // The cell size is recovered from the box rather than recomputed.
    const int cell = box->width / kColumns;
    const std::uint64_t bits = codeBits(micros);
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            // Margin white, frame black, data black for 1.
            const int fr = row - 1;
            const int fc = column - 1;
            bool dark = false;
            if (fr >= 0 && fc >= 0 && fr < kFramedRows && fc < kFramedColumns) {
                const bool border = fr == 0 || fc == 0 || fr == kFramedRows - 1 || fc == kFramedColumns - 1;
                dark = border || dataBit(bits, (fr - 1) * kDataColumns + (fc - 1));
            }
            const std::uint8_t value = dark ? 0 : 255;
            for (int y = box->y + row * cell; y < box->y + (row + 1) * cell; ++y) {
                // rgb must be packed at three bytes per pixel and width*3 bytes per row; each cell
                // row is filled with one value for R, G and B alike.
                std::uint8_t* p = rgb + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                         static_cast<std::size_t>(box->x + column * cell)) *
                                            3;
                std::fill_n(p, static_cast<std::size_t>(cell) * 3, value);
            }
        }
    }
    return true;
}

std::optional<CaptureStamp::Reading> CaptureStamp::read(const GrayView& view) {
    // Rejects views with no pixels, no area, or a stride shorter than the width.
    if (view.pixels == nullptr || view.width <= 0 || view.height <= 0 || view.stride < view.width) return std::nullopt;
    int low = 255;
    int high = 0;
    for (int y = 0; y < view.height; ++y) {
        const std::uint8_t* line = view.pixels + static_cast<std::ptrdiff_t>(y) * view.stride;
        const auto [mn, mx] = std::minmax_element(line, line + view.width);
        low = std::min<int>(low, *mn);
        high = std::max<int>(high, *mx);
    }
    // With less than 64 grey levels between the darkest and lightest pixel, read gives up at once.
    if (high - low < 64) return std::nullopt;
    // The threshold sits midway between the extremes, rounded up: 16 and 235 give 126.
    const int threshold = (low + high + 1) / 2;

    // Each dark region in turn (4-connected): the frame joins every dark cell of the code into one.
    const auto at = [&](int x, int y) { return view.pixels[static_cast<std::ptrdiff_t>(y) * view.stride + x]; };
    // seen is indexed by width rather than stride, since it covers only visible pixels; each dark
    // pixel joins exactly one region.
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(view.width) * static_cast<std::size_t>(view.height));
    std::vector<int> stack;
    for (int sy = 0; sy < view.height; ++sy) {
        for (int sx = 0; sx < view.width; ++sx) {
            const std::size_t start =
                static_cast<std::size_t>(sy) * static_cast<std::size_t>(view.width) + static_cast<std::size_t>(sx);
            if (seen[start] || at(sx, sy) >= threshold) continue;
            seen[start] = 1;
            int left = sx, right = sx, top = sy, bottom = sy;
            // The flood fill uses an explicit stack, so a large dark area cannot overflow the call
            // stack; it grows the region's bounding box as it goes.
            stack.assign(1, static_cast<int>(start));
            while (!stack.empty()) {
                const int index = stack.back();
                stack.pop_back();
                const int x = index % view.width;
                const int y = index / view.width;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                const std::array<std::pair<int, int>, 4> next{{{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}}};
                for (const auto& [nx, ny] : next) {
                    if (nx < 0 || ny < 0 || nx >= view.width || ny >= view.height) continue;
                    const int n = ny * view.width + nx;
                    if (seen[static_cast<std::size_t>(n)] || at(nx, ny) >= threshold) continue;
                    seen[static_cast<std::size_t>(n)] = 1;
                    stack.push_back(n);
                }
            }
            // The bounding box of the dark region, which for a real code is the outer edge of the
            // black border.
            const Box frame{left, top, right - left + 1, bottom - top + 1};
            // Regions with fewer than three pixels per cell in either direction are skipped.
            if (frame.width < 3 * kFramedColumns || frame.height < 3 * kFramedRows) continue;
            // The grid's shape, give or take a quarter for uneven scaling.
            const double aspect = static_cast<double>(frame.width) * kFramedRows / (frame.height * kFramedColumns);
            if (aspect < 0.75 || aspect > 1.33) continue;
            // The first region that decodes wins, and regions are found in scan order from the top
            // left.
            if (const auto micros = decodeFrame(view, frame, threshold)) return Reading{*micros, frame};
        }
    }
    return std::nullopt;
}

std::uint32_t CaptureStamp::nowMicros() {
    timespec now{};
    // Monotonic seconds and nanoseconds become microseconds cut to 32 bits, so the value wraps
    // about every 71.6 minutes.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000u);
}

} // namespace tevorin::teacher
