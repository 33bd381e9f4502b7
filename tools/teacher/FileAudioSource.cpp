/*
 * Opens an audio file with libavformat, picks its best audio stream, decodes it and resamples
 * every frame to planar float stereo at the packet sample rate, buffering the two channels in
 * left_ and right_. fill copies from that buffer starting at readIndex_; when the buffer is used
 * up, fill clears it and calls decodeMore. decodeMore reads packets, sends them to the decoder and
 * converts what receiveFrames gets back, draining and rewinding at end of file so the audio loops.
 * samplesSinceRewind_ records whether the current pass produced anything, so a file with no
 * decodable samples ends the source instead of spinning.
 */
#include "FileAudioSource.hpp"

#include "audio/RavivAvavPacket.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <algorithm>

namespace tevorin::teacher {

namespace {

// Turns a negative FFmpeg status into its message for the error strings built in open.
std::string describe(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return text;
}

} // namespace

std::unique_ptr<FileAudioSource> FileAudioSource::open(const std::string& path, std::string& error) {
    // The constructor is private, so open is the only way to get a source; on each early return
    // the destructor frees whatever was allocated so far.
    std::unique_ptr<FileAudioSource> source(new FileAudioSource);
    int status = avformat_open_input(&source->format_, path.c_str(), nullptr, nullptr);
    if (status >= 0) status = avformat_find_stream_info(source->format_, nullptr);
    const AVCodec* codec = nullptr;
    // On success this returns the stream index and also fills codec with a decoder for that
    // stream, which the steps below use.
    if (status >= 0) status = av_find_best_stream(source->format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (status < 0) {
        error = "cannot read audio from " + path + ": " + describe(status);
        return nullptr;
    }
    source->streamIndex_ = status;
    source->decoder_ = avcodec_alloc_context3(codec);
    source->packet_ = av_packet_alloc();
    source->frame_ = av_frame_alloc();
    // Any failed allocation becomes ENOMEM so it is reported through the same error path as the
    // calls after it.
    status = source->decoder_ && source->packet_ && source->frame_ ? 0 : AVERROR(ENOMEM);
    if (status >= 0) {
        status =
            avcodec_parameters_to_context(source->decoder_, source->format_->streams[source->streamIndex_]->codecpar);
    }
    if (status >= 0) status = avcodec_open2(source->decoder_, codec, nullptr);
    if (status < 0) {
        error = "cannot decode the audio of " + path + ": " + describe(status);
        return nullptr;
    }
    // A file that never yields a sample is refused here rather than looping silently.
    if (!source->decodeMore()) {
        error = "no audio samples in " + path;
        return nullptr;
    }
    return source;
}

FileAudioSource::~FileAudioSource() {
    swr_free(&resampler_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
}

bool FileAudioSource::fill(std::span<float> left, std::span<float> right) {
    const std::size_t wanted = std::min(left.size(), right.size());
    std::size_t done = 0;
    while (done < wanted) {
        // Buffer used up: it is reset before decoding more so left_ and right_ do not grow without
        // bound. A false from decodeMore leaves the rest of the spans unwritten.
        if (readIndex_ == left_.size()) {
            left_.clear();
            right_.clear();
            readIndex_ = 0;
            if (!decodeMore()) return false;
        }
        // Copies as much as both the request and the buffer allow. For example, with 480 wanted
        // and 300 buffered it copies 300 and loops for the other 180.
        const std::size_t n = std::min(wanted - done, left_.size() - readIndex_);
        const auto from = static_cast<std::ptrdiff_t>(readIndex_);
        std::copy_n(left_.begin() + from, n, left.begin() + static_cast<std::ptrdiff_t>(done));
        std::copy_n(right_.begin() + from, n, right.begin() + static_cast<std::ptrdiff_t>(done));
        readIndex_ += n;
        done += n;
    }
    return true;
}

bool FileAudioSource::decodeMore() {
    // Keeps going until convert appends samples past readIndex_; packets that decode to nothing
    // just go round again.
    while (left_.size() == readIndex_) {
        const int status = av_read_frame(format_, packet_);
        if (status == AVERROR_EOF) {
            // Drain what the decoder holds, then start the file over, unless the whole pass gave
            // nothing: that file would loop for ever without a sample.
            if (avcodec_send_packet(decoder_, nullptr) >= 0 && !receiveFrames()) return false;
            // If this pass gave no samples, another pass would give none either, so it stops;
            // otherwise rewind clears the flag for the next pass.
            if (!samplesSinceRewind_ || !rewind()) return false;
            continue;
        }
        if (status < 0) return false;
        // Packets of other streams are only unreferenced; a send error on ours skips that packet
        // without receiving.
        const bool ours = packet_->stream_index == streamIndex_;
        const int sent = ours ? avcodec_send_packet(decoder_, packet_) : 0;
        av_packet_unref(packet_);
        // A damaged packet is skipped, as players do.
        if (ours && sent >= 0 && !receiveFrames()) return false;
    }
    return true;
}

bool FileAudioSource::receiveFrames() {
    for (;;) {
        const int status = avcodec_receive_frame(decoder_, frame_);
        // EAGAIN means the decoder wants more input and EOF means draining is complete; both end
        // this batch normally.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
        if (status < 0) return false;
        const bool converted = convert(frame_);
        av_frame_unref(frame_);
        if (!converted) return false;
    }
}

bool FileAudioSource::convert(const AVFrame* frame) {
    // The resampler is built once from the first frame's layout, format and rate, and later frames
    // reuse it unchanged.
    if (resampler_ == nullptr) {
        AVChannelLayout input{};
        // An unspecified channel order is replaced by FFmpeg's default layout for that channel
        // count.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&input, frame->ch_layout.nb_channels);
        } else if (av_channel_layout_copy(&input, &frame->ch_layout) < 0) {
            return false;
        }
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO; // not const: FFmpeg 5.1 takes a non-const pointer
        const int status =
            swr_alloc_set_opts2(&resampler_, &stereo, AV_SAMPLE_FMT_FLTP, audio::RavivAvavPacket::sampleRate, &input,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&input);
        if (status < 0 || swr_init(resampler_) < 0) return false;
    }
    // This is an upper bound on output for this frame, including samples the resampler still
    // holds. The buffers grow by that much and are then trimmed to what swr_convert actually
    // wrote.
    const int room = swr_get_out_samples(resampler_, frame->nb_samples);
    if (room < 0) return false;
    const std::size_t before = left_.size();
    left_.resize(before + static_cast<std::size_t>(room));
    right_.resize(before + static_cast<std::size_t>(room));
    std::uint8_t* planes[2] = {reinterpret_cast<std::uint8_t*>(left_.data() + before),
                               reinterpret_cast<std::uint8_t*>(right_.data() + before)};
    const int made = swr_convert(resampler_, planes, room, const_cast<const std::uint8_t**>(frame->extended_data),
                                 frame->nb_samples);
    if (made < 0) return false;
    left_.resize(before + static_cast<std::size_t>(made));
    right_.resize(before + static_cast<std::size_t>(made));
    // The flag is sticky within a pass: once any frame yields samples it stays true until rewind.
    samplesSinceRewind_ = samplesSinceRewind_ || made > 0;
    return true;
}

bool FileAudioSource::rewind() {
    samplesSinceRewind_ = false;
    avcodec_flush_buffers(decoder_);
    // Seeks the default stream to timestamp 0, allowing any position before or after it.
    return avformat_seek_file(format_, -1, INT64_MIN, 0, INT64_MAX, 0) >= 0;
}

} // namespace tevorin::teacher
