/*
 * Tests PngWriter::writeAtomically by writing synthetic images into a temporary directory and
 * decoding the result with libavcodec's PNG decoder. solidImage builds a four-byte-per-pixel image
 * with padded rows, stored in B, G, R, A order. solidI420Image builds a planar 4:2:0 picture whose
 * three planes share one sample buffer. readPng reads back the size and the centre pixel. filesIn
 * lists the directory, so the tests can check that nothing but the target file is left behind.
 */
#include "video/PngWriter.hpp"

#include "support/Files.hpp"
#include "support/TempDir.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

namespace tevorin::video {
namespace {

DecodedImage solidImage(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // For width 40 the stride is 168 bytes: 160 bytes of pixels plus 8 bytes that keep the
    // vector's 0xEE filler.
    const int stride = width * 4 + 8; // padded rows must not leak into the file
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(stride * height), 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Bytes are stored B, G, R, A, so reading back (r, g, b, 255) as RGBA shows that the
            // writer reorders the channels.
            std::uint8_t* p = pixels->data() + y * stride + x * 4;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    }
    return *DecodedImage::make(width, height, stride, pixels);
}

// A YUV 4:2:0 picture of one colour, as the H.264 decoder hands pictures over.
DecodedImage solidI420Image(int width, int height, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    // Chroma sizes round up, so a 25x15 picture gets 13x8 samples in each chroma plane, and the
    // odd last column and row still have a chroma sample.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const std::size_t lumaBytes = static_cast<std::size_t>(width * height);
    const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth * chromaHeight);
    // One buffer holds Y, then U, then V, back to back. It starts filled with the luma value, and
    // the two fill_n calls overwrite the chroma parts.
    auto samples = std::make_shared<std::vector<std::uint8_t>>(lumaBytes + 2 * chromaBytes, y);
    std::fill_n(samples->begin() + static_cast<std::ptrdiff_t>(lumaBytes), chromaBytes, u);
    std::fill_n(samples->begin() + static_cast<std::ptrdiff_t>(lumaBytes + chromaBytes), chromaBytes, v);
    const std::uint8_t* data = samples->data();
    // The planes are packed with no row padding, and the picture is tagged with the BT.709 matrix.
    return *DecodedImage::makeI420(
        width, height, {data, width, width, height}, {data + lumaBytes, chromaWidth, chromaWidth, chromaHeight},
        {data + lumaBytes + chromaBytes, chromaWidth, chromaWidth, chromaHeight}, samples, YuvMatrix::bt709, false);
}

// What readPng recovers from a file: its size, and the RGBA of the pixel at (width/2, height/2).
struct ReadBack {
    int width = 0;
    int height = 0;
    std::array<int, 4> rgbaAtCentre{};
};

// Decodes a PNG file with libavcodec's PNG decoder.
std::optional<ReadBack> readPng(const std::string& path) {
    const std::string bytes = test_support::readFile(path);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::optional<ReadBack> result;
    // Any failure along the way leaves result empty, so the caller's ASSERT_TRUE(png) fails
    // instead of reading garbage.
    if (avcodec_open2(context, codec, nullptr) == 0 && av_new_packet(packet, static_cast<int>(bytes.size())) == 0) {
        std::memcpy(packet->data, bytes.data(), bytes.size());
        // Only a decode to RGBA counts, so the tests also pin the pixel layout of the written
        // file; a PNG that decodes to another format reads back as a failure.
        if (avcodec_send_packet(context, packet) == 0 && avcodec_receive_frame(context, frame) == 0 &&
            frame->format == AV_PIX_FMT_RGBA) {
            // For a 24x16 image this is column 12 of row 8, with rows stepped by linesize and four
            // bytes per pixel.
            const std::uint8_t* p = frame->data[0] + (frame->height / 2) * frame->linesize[0] + (frame->width / 2) * 4;
            result = ReadBack{frame->width, frame->height, {p[0], p[1], p[2], p[3]}};
        }
    }
    // The frees run on every path, whether or not decoding succeeded.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return result;
}

// Gives file names only, in directory order; the tests compare against a list of at most one name,
// so the order never matters.
std::vector<std::string> filesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    return names;
}

TEST(PngWriterTest, WritesAPngOfTheImageAndReplacesTheOldFileWholly) {
    test_support::TempDir dir;
    const std::string path = dir.file("snapshot.png");

    // The second write replaces the first with a smaller image, so any bytes kept from the 40x30
    // file would show up as a wrong size or a failed decode.
    ASSERT_TRUE(PngWriter::writeAtomically(solidImage(40, 30, 30, 200, 10), path));
    ASSERT_TRUE(PngWriter::writeAtomically(solidImage(24, 16, 250, 5, 120), path));

    const auto png = readPng(path);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 24);
    EXPECT_EQ(png->height, 16);
    EXPECT_EQ(png->rgbaAtCentre, (std::array<int, 4>{250, 5, 120, 255}));
    // After two writes only the target is in the folder, so no helper file is left beside it.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"snapshot.png"});
}

TEST(PngWriterTest, AYuvImageIsWrittenInTheColoursItShows) {
    test_support::TempDir dir;
    const std::string path = dir.file("snapshot.png");
    // BT.709 limited-range red.
    const DecodedImage image = solidI420Image(25, 15, 63, 102, 240);

    ASSERT_TRUE(PngWriter::writeAtomically(image, path));

    const auto png = readPng(path);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 25);
    EXPECT_EQ(png->height, 15);
    // The expected colour comes from the image's own conversion at the centre (25/2 = 12, 15/2 =
    // 7), so the PNG must match what pixelAt shows rather than a fixed table.
    const DecodedImage::Pixel shown = image.pixelAt(12, 7);
    EXPECT_EQ(png->rgbaAtCentre, (std::array<int, 4>{shown.r, shown.g, shown.b, 255}));
    // These loose bounds confirm that the chosen YUV triple really shows as near-pure red.
    EXPECT_GE(shown.r, 253);
    EXPECT_LE(std::max(shown.g, shown.b), 2);
}

TEST(PngWriterTest, AFolderThatDoesNotExistFailsWithoutLeftovers) {
    test_support::TempDir dir;
    // The write fails because the parent folder is absent, and nothing is created, not even that
    // folder.
    EXPECT_FALSE(PngWriter::writeAtomically(solidImage(4, 4, 1, 2, 3), dir.file("missing/snapshot.png")));
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

} // namespace
} // namespace tevorin::video
