#include "DetailedPattern.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tevorin::teacher {

namespace {

constexpr int glyphColumns = 5;
constexpr int glyphRows = 7;
constexpr int cellColumns = glyphColumns + 1; // one dot between characters
constexpr int linePitchRows = glyphRows + 4;  // leading between lines
constexpr int glyphCount = 64;

constexpr std::array<std::uint8_t, 3> page{248, 247, 242};
constexpr std::array<std::uint8_t, 3> ink{34, 34, 38};
constexpr std::array<std::uint8_t, 3> heading{24, 70, 160};
constexpr std::array<std::uint8_t, 3> frameColour{90, 90, 96};

// A well-mixed 64-bit hash (splitmix64's finaliser): text, glyphs and grain all come from it.
constexpr std::uint64_t mix(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// One period of a sine wave in 256 steps, 0..255.
const std::array<std::uint8_t, 256>& sineTable() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = static_cast<std::uint8_t>(
                std::lround(127.5 + 127.5 * std::sin(2 * M_PI * static_cast<double>(i) / 256)));
        return t;
    }();
    return table;
}

void put(std::uint8_t* pixel, const std::array<std::uint8_t, 3>& colour) {
    pixel[0] = colour[0];
    pixel[1] = colour[1];
    pixel[2] = colour[2];
}

} // namespace

DetailedPattern::DetailedPattern(int width, int height)
    : width_(width), height_(height), unit_(std::max(1, height / 540)), pageWidth_(width * 5 / 8),
      pictureLeft_(pageWidth_ + std::max(4, width / 64)), pictureTop_(height / 6) {
    // Random dots, three in eight inked: not letters, but as busy as letters to an encoder.
    glyphs_.reserve(glyphCount);
    for (std::uint64_t i = 0; i < glyphCount; ++i)
        glyphs_.push_back(mix(i) & (mix(i + glyphCount) | mix(i + 2 * glyphCount)));
}

void DetailedPattern::render(std::int64_t index, std::uint8_t* rgb) const {
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 3;
    for (int y = 0; y < height_; ++y) {
        std::uint8_t* row = rgb + static_cast<std::size_t>(y) * rowBytes;
        renderTextRow(index, y, row);
        renderPictureRow(index, y, row);
    }
}

void DetailedPattern::renderTextRow(std::int64_t index, int y, std::uint8_t* row) const {
    // The page scrolls up one dot a picture, as when a teacher scrolls through notes.
    const std::int64_t pageY = y + index * unit_;
    const std::int64_t pitch = linePitchRows * unit_;
    const std::int64_t line = pageY / pitch;
    const int dotRow = static_cast<int>(pageY % pitch) / unit_;
    const std::uint64_t lineHash = mix(static_cast<std::uint64_t>(line));
    // Paragraphs: every seventh line is blank, the line after a blank one is a heading.
    const bool blank = line % 7 == 6 || dotRow >= glyphRows;
    const bool isHeading = line % 7 == 0;
    const int margin = 4 * cellColumns * unit_;
    const int lineEnd =
        margin + static_cast<int>((lineHash % 40 + 60) * static_cast<std::uint64_t>(pageWidth_ - 2 * margin) / 100);
    for (int x = 0; x < pageWidth_; ++x) {
        std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 3;
        put(pixel, page);
        if (blank || x < margin || x >= lineEnd) continue;
        const int cell = (x - margin) / (cellColumns * unit_);
        const int dotColumn = (x - margin) / unit_ % cellColumns;
        if (dotColumn >= glyphColumns) continue;
        const std::uint64_t character = mix(lineHash ^ static_cast<std::uint64_t>(cell));
        if (character % 6 == 0) continue; // a space between words
        const std::uint64_t glyph = glyphs_[character % glyphCount];
        if ((glyph >> (dotRow * glyphColumns + dotColumn)) & 1) put(pixel, isHeading ? heading : ink);
    }
    // A thin frame between page and picture.
    for (int x = pageWidth_; x < std::min(pictureLeft_, width_); ++x)
        put(row + static_cast<std::size_t>(x) * 3, frameColour);
}

void DetailedPattern::renderPictureRow(std::int64_t index, int y, std::uint8_t* row) const {
    if (pictureLeft_ >= width_) return;
    if (y < pictureTop_) {
        for (int x = pictureLeft_; x < width_; ++x)
            put(row + static_cast<std::size_t>(x) * 3, page);
        return;
    }
    // Soft colour waves drifting at different speeds (a video playing), under grain that differs in
    // every picture, as a camera's would.
    const auto& sine = sineTable();
    const int t = static_cast<int>(index % 256);
    const int v = (y - pictureTop_) / unit_;
    for (int x = pictureLeft_; x < width_; ++x) {
        const int u = (x - pictureLeft_) / unit_;
        const int wave = sine[static_cast<std::size_t>((u + 2 * t) & 255)] +
                         sine[static_cast<std::size_t>((v * 2 - 3 * t) & 255)] +
                         sine[static_cast<std::size_t>(((u + v) / 2 + t) & 255)];
        const std::uint64_t grain = mix((static_cast<std::uint64_t>(index) << 40) ^
                                        (static_cast<std::uint64_t>(y) << 20) ^ static_cast<std::uint64_t>(x));
        const int noise = static_cast<int>(grain & 31) - 16;
        std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 3;
        pixel[0] = static_cast<std::uint8_t>(std::clamp(wave / 3 + noise, 0, 255));
        pixel[1] = static_cast<std::uint8_t>(
            std::clamp(sine[static_cast<std::size_t>((wave / 2 + 64) & 255)] + noise, 0, 255));
        pixel[2] = static_cast<std::uint8_t>(std::clamp(255 - wave / 3 + noise, 0, 255));
    }
}

} // namespace tevorin::teacher
