#pragma once
// A frame's capture time drawn into the picture, so whatever shows the picture can tell how old it is:
// 32 bits of CLOCK_MONOTONIC microseconds (mod 2^32) and a CRC-16 of them, 48 black or white cells in
// an 8x6 grid inside a black frame and a white margin, in the top right corner (the frame counter is top
// left). Cells are whole 16x16 macroblocks at 720p and above, so H.264 keeps them crisp; the frame lets
// a reader find the grid at any scale, the CRC makes a damaged code read as nothing rather than a
// wrong time.
// Thread-safety: stateless functions; any thread.
#include <cstdint>
#include <optional>

namespace tevorin::teacher {

class CaptureStamp {
public:
    static constexpr int kDataColumns = 8;
    static constexpr int kDataRows = 6;
    static constexpr int kFramedColumns = kDataColumns + 2; // with the black frame
    static constexpr int kFramedRows = kDataRows + 2;
    static constexpr int kColumns = kFramedColumns + 2; // with the white margin
    static constexpr int kRows = kFramedRows + 2;

    // Pixels of a rectangle.
    struct Box {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    // Luma (or any grey) pixels, row by row.
    struct GrayView {
        const std::uint8_t* pixels = nullptr;
        int width = 0;
        int height = 0;
        int stride = 0; // bytes from one row to the next
    };
    struct Reading {
        std::uint32_t micros = 0;
        Box frame; // the black frame, in the view's pixels
    };

    // Where the code goes in a picture of this size, margin included; none when it does not fit
    // beside the frame counter.
    static std::optional<Box> placement(int width, int height);

    // Draws `micros` into packed RGB rows (width * 3 bytes each); false when the picture is too small.
    static bool draw(std::uint32_t micros, int width, int height, std::uint8_t* rgb);

    // Finds and reads a code in `view` (anywhere, at any scale of at least 3 pixels a cell). None when
    // there is no code or it does not check out.
    static std::optional<Reading> read(const GrayView& view);

    // CLOCK_MONOTONIC in microseconds, mod 2^32: what `draw` is given by the teacher.
    static std::uint32_t nowMicros();
};

} // namespace tevorin::teacher
