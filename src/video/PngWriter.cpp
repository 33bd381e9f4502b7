/*
 * Saves a decoded image as a PNG. The image is first converted to BGRA, then libavcodec's PNG
 * encoder produces the file bytes in memory. Only a successful encoding reaches
 * util::replaceFileAtomically, with mode 0644, and any failing step returns false before the
 * target path is touched. The codec context, frame, packet and scaler are held in owning pointers,
 * so every early return frees them.
 */
#include "video/PngWriter.hpp"

#include "util/CodecHandles.hpp"
#include "util/FileIO.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tevorin::video {

namespace {

// `image` is a BGRA picture.
std::optional<std::vector<std::uint8_t>> encodePng(const DecodedImage& image) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) return std::nullopt;
    util::CodecContextPtr context(avcodec_alloc_context3(codec));
    util::CodecFramePtr frame(av_frame_alloc());
    util::CodecPacketPtr packet(av_packet_alloc());
    if (!context || !frame || !packet) return std::nullopt;

    context->width = image.width();
    context->height = image.height();
    context->pix_fmt = AV_PIX_FMT_RGBA; // the encoder takes no BGRA
    // An encoder must have a time base before it will open; with a single picture, its value does
    // not matter.
    context->time_base = AVRational{1, 1};
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;

    frame->format = AV_PIX_FMT_RGBA;
    frame->width = image.width();
    frame->height = image.height();
    if (av_frame_get_buffer(frame.get(), 0) < 0) return std::nullopt;

    // Input and output have the same size and use point sampling, so swscale only reorders the
    // channels from BGRA to RGBA.
    util::ScalerPtr sws(sws_getContext(image.width(), image.height(), AV_PIX_FMT_BGRA, image.width(), image.height(),
                                       AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr));
    if (!sws) return std::nullopt;
    const std::uint8_t* source[4] = {image.data(), nullptr, nullptr, nullptr};
    const int sourceStride[4] = {image.stride(), 0, 0, 0};
    // sws_scale returns the number of output rows it wrote; any count other than the height means
    // the picture is incomplete.
    if (sws_scale(sws.get(), source, sourceStride, 0, image.height(), frame->data, frame->linesize) != image.height()) {
        return std::nullopt;
    }

    if (avcodec_send_frame(context.get(), frame.get()) < 0) return std::nullopt;
    if (avcodec_receive_packet(context.get(), packet.get()) < 0) return std::nullopt;
    // The bytes are copied out because the packet's buffer is freed along with the packet when the
    // function returns.
    return std::vector<std::uint8_t>(packet->data, packet->data + packet->size);
}

} // namespace

bool PngWriter::writeAtomically(const DecodedImage& image, const std::string& path) {
    // The one CPU conversion of a YUV picture: snapshots are written at most once a second, off the main thread.
    const std::optional<DecodedImage> bgra = image.toBGRA();
    if (!bgra) return false;
    const std::optional<std::vector<std::uint8_t>> png = encodePng(*bgra);
    if (!png) return false;

    return util::replaceFileAtomically(path, png->data(), png->size(), 0644);
}

} // namespace tevorin::video
