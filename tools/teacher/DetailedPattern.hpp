#pragma once
// A picture that looks like a classroom screen to an encoder: a page of small text scrolling past on
// the left, and a moving picture with camera grain on the right. The flat bars cost libx264 almost
// nothing; this one keeps a classroom bitrate (about 6 Mbit/s at 1080p30) busy, so decoding it costs
// what a real lesson costs. Same index, same picture.
// Thread-safety: immutable after construction; any thread.
#include <cstdint>
#include <vector>

namespace tevorin::teacher {

class DetailedPattern {
public:
    // Sizes of at least 16x16.
    DetailedPattern(int width, int height);

    // Picture `index` as packed RGB rows (width * 3 bytes each) into `rgb`.
    void render(std::int64_t index, std::uint8_t* rgb) const;

private:
    void renderTextRow(std::int64_t index, int y, std::uint8_t* row) const;
    void renderPictureRow(std::int64_t index, int y, std::uint8_t* row) const;

    int width_;
    int height_;
    int unit_;        // pixels per glyph dot
    int pageWidth_;   // the text page, from the left edge
    int pictureLeft_; // the moving picture, down to the bottom edge
    int pictureTop_;
    std::vector<std::uint64_t> glyphs_; // 5x7 dots of each character, one bit per dot
};

} // namespace tevorin::teacher
