/*
 * Wraps libavcodec's built-in "aac" encoder so that each call takes one block of planar float
 * stereo samples and returns the compressed access units that have become ready. create opens a
 * low-complexity profile context at the packet sample rate and target bitrate. It then allocates
 * one reusable frame whose size must match mode.framesPerPacket. encode copies a block into that
 * frame, stamps it with a running sample count and sends it, then drain collects every finished
 * packet. flush sends the end-of-stream signal and drains the rest, so it belongs after the last
 * encode.
 */
#include "RavivAvavAACEncoder.hpp"

#include "audio/RavivAvavPacket.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <algorithm>

namespace tevorin::teacher {

RavivAvavAACEncoder::~RavivAvavAACEncoder() = default;

std::unique_ptr<RavivAvavAACEncoder> RavivAvavAACEncoder::create(std::string& error) {
    // The encoder is looked up by name, so the FFmpeg build must include it or create fails with a
    // message.
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) {
        error = "FFmpeg has no aac encoder";
        return nullptr;
    }
    std::unique_ptr<RavivAvavAACEncoder> encoder(new RavivAvavAACEncoder);
    // The context, frame and packet are held in owning handles, so an early return releases
    // whatever was already allocated.
    encoder->context_.reset(avcodec_alloc_context3(codec));
    encoder->frame_.reset(av_frame_alloc());
    encoder->packet_.reset(av_packet_alloc());
    if (!encoder->context_ || !encoder->frame_ || !encoder->packet_) {
        error = "out of memory for the AAC encoder";
        return nullptr;
    }
    AVCodecContext& context = *encoder->context_;
    context.sample_rate = audio::RavivAvavPacket::sampleRate;
    // With a time base of one over the sample rate, every pts counts samples, which is the unit
    // nextFrame_ advances in.
    context.time_base = AVRational{1, audio::RavivAvavPacket::sampleRate};
    context.sample_fmt = AV_SAMPLE_FMT_FLTP;
    context.bit_rate = mode.targetBitrate;
    context.profile = FF_PROFILE_AAC_LOW;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    int status = av_channel_layout_copy(&context.ch_layout, &stereo);
    if (status >= 0) status = avcodec_open2(&context, codec, nullptr);
    // The encoder picks its own frame_size when opened; any value other than framesPerPacket is
    // treated as an open failure, because encode only accepts blocks of exactly that length.
    if (status >= 0 && context.frame_size != mode.framesPerPacket) status = AVERROR(EINVAL);
    if (status < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(status, text, sizeof text);
        error = std::string("cannot open the AAC encoder: ") + text;
        return nullptr;
    }
    AVFrame& frame = *encoder->frame_;
    frame.format = AV_SAMPLE_FMT_FLTP;
    frame.nb_samples = mode.framesPerPacket;
    frame.sample_rate = context.sample_rate;
    status = av_channel_layout_copy(&frame.ch_layout, &stereo);
    // Alignment 0 lets libavutil choose the alignment; the buffers hold nb_samples floats per
    // plane, one plane per channel.
    if (status >= 0) status = av_frame_get_buffer(&frame, 0);
    if (status < 0) {
        error = "out of memory for the AAC encoder";
        return nullptr;
    }
    return encoder;
}

bool RavivAvavAACEncoder::encode(std::span<const float> left, std::span<const float> right,
                                 std::vector<AccessUnit>& out) {
    const auto frames = static_cast<std::size_t>(mode.framesPerPacket);
    if (left.size() != frames || right.size() != frames) return false;
    // The encoder may still hold a reference to the previous block's buffer.
    if (av_frame_make_writable(frame_.get()) < 0) return false;
    // FLTP is planar, so plane 0 takes the left channel and plane 1 the right, each as a
    // contiguous float array.
    std::copy(left.begin(), left.end(), reinterpret_cast<float*>(frame_->data[0]));
    std::copy(right.begin(), right.end(), reinterpret_cast<float*>(frame_->data[1]));
    // Each block's pts is the count of samples sent before it, so with 1024 frames per packet the
    // third block gets pts 2048.
    frame_->pts = nextFrame_;
    nextFrame_ += mode.framesPerPacket;
    if (avcodec_send_frame(context_.get(), frame_.get()) < 0) return false;
    return drain(out);
}

bool RavivAvavAACEncoder::flush(std::vector<AccessUnit>& out) {
    // A null frame puts the encoder into draining mode; any later encode on this context fails at
    // avcodec_send_frame.
    if (avcodec_send_frame(context_.get(), nullptr) < 0) return false;
    return drain(out);
}

bool RavivAvavAACEncoder::drain(std::vector<AccessUnit>& out) {
    for (;;) {
        const int status = avcodec_receive_packet(context_.get(), packet_.get());
        // EAGAIN means the encoder wants more input, and EOF means a flush has emptied it; both
        // end a successful drain, and only other negative codes are failures.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
        if (status < 0) return false;
        // The packet's time already accounts for the priming the encoder put in front.
        out.push_back({util::Bytes(packet_->data, packet_->data + packet_->size), packet_->pts});
        // Unreferencing lets the same packet object be reused on the next loop pass without
        // leaking the previous payload.
        av_packet_unref(packet_.get());
    }
}

} // namespace tevorin::teacher
