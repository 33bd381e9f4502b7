/*
 * Reads a PNG file's bytes, decodes them with libavcodec's PNG decoder and converts the frame with
 * libswscale into a tightly packed RGBA buffer. The result is an RgbaPicture, whose rgbAt reads
 * one pixel. An empty file, or any failed open, decode or conversion, yields nullopt.
 */
#pragma once
// Decodes a PNG file with libavcodec for assertions on what a student wrote.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "support/Files.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::test_support {

struct RgbaPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    // Pixels are 4 bytes, row after row with no padding; with width 10, (3, 2) reads bytes from
    // (2*10+3)*4 = 92. x and y must lie inside the picture.
    std::array<int, 3> rgbAt(int x, int y) const {
        const auto* p =
            &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
        return {p[0], p[1], p[2]};
    }
};

inline std::optional<RgbaPicture> readPng(const std::string& path) {
    const std::string bytes = readFile(path);
    if (bytes.empty()) return std::nullopt;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    std::optional<RgbaPicture> out;
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        // libavcodec needs this many zeroed bytes past the input; the packet's size below stays
        // the file's own length.
        data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet->data = data.data();
        packet->size = static_cast<int>(bytes.size());
        // A PNG holds a single picture, so one packet is sent and one frame received.
        if (avcodec_send_packet(ctx, packet) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
            RgbaPicture picture{frame->width, frame->height, {}};
            picture.rgba.resize(static_cast<std::size_t>(frame->width) * static_cast<std::size_t>(frame->height) * 4);
            // Same size on both sides: only the pixel format changes, so point sampling keeps
            // every pixel exact.
            SwsContext* sws =
                sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                               frame->height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
            std::uint8_t* dst[4] = {picture.rgba.data(), nullptr, nullptr, nullptr};
            // width*4 matches the unpadded layout that rgbAt indexes.
            int dstStride[4] = {frame->width * 4, 0, 0, 0};
            if (sws != nullptr && sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride) > 0) {
                out = std::move(picture);
            }
            sws_freeContext(sws);
        }
        packet->data = nullptr;
        packet->size = 0;
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
    avcodec_free_context(&ctx);
    return out;
}

} // namespace tevorin::test_support
