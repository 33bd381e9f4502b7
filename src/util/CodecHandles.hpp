#pragma once
// Owning handles of FFmpeg's objects, each freed the library's way. Only code that links FFmpeg
// includes this; nothing here is compiled on its own.
// Thread-safety: as the objects they own.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace tevorin::util {

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct CodecFrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct CodecPacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct CodecBufferDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
struct ScalerDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using CodecFramePtr = std::unique_ptr<AVFrame, CodecFrameDeleter>;
using CodecPacketPtr = std::unique_ptr<AVPacket, CodecPacketDeleter>;
using CodecBufferPtr = std::unique_ptr<AVBufferRef, CodecBufferDeleter>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;

} // namespace tevorin::util
