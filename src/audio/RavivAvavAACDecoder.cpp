/*
 * Builds an MPEG-4 AudioSpecificConfig with a small MSB-first bit writer, opens libavcodec's aac
 * decoder with it as extradata, and decodes one access unit per decode() call into the left_ and
 * right_ lists. decode() rebuilds the codec context only when the requested profile differs from
 * activeIsELD_. It copies the unit into the padded input_ buffer, sends it, then drains every
 * ready frame through receiveFrames(). The packet and frame handles are allocated on the first
 * build and reused after that. reset() only flushes the codec's internal state and never forces a
 * rebuild.
 */
#include "audio/RavivAvavAACDecoder.hpp"

#include "audio/RavivAvavAACMode.hpp"
#include "diag/DiagLog.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <string>

namespace tevorin::audio {

namespace {

// AudioSpecificConfig field values: object types 2 (LC) and 39 (ELD), sampling-frequency index 3,
// which is 48 kHz in the MPEG-4 table, and channel configuration 2.
constexpr int objectTypeLC = 2;
constexpr int objectTypeELD = 39;
constexpr int samplingIndex48k = 3;
constexpr int channelConfigStereo = 2;

// MSB-first bit packing, as MPEG-4 writes its configuration records.
class BitWriter {
public:
    // Writes the low `bits` bits of value, most significant first. A fresh zero byte is appended
    // whenever used_ reaches a byte boundary, so a partial last byte is padded with zero bits.
    // Example: put(2, 5) then put(3, 4) writes 00010 0011, giving bytes 0x11 0x80.
    void put(unsigned value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1U) bytes_.back() |= static_cast<std::uint8_t>(0x80U >> (used_ % 8));
            ++used_;
        }
    }
    util::Bytes take() { return std::move(bytes_); }

private:
    util::Bytes bytes_;
    int used_ = 0;
};

} // namespace

// input_ is sized once for the largest accepted unit plus libavcodec's padding and is zero-filled,
// so decode() never reallocates it. The channel lists reserve one LC frame of 1024 samples, the
// most receiveFrames() accepts per unit.
RavivAvavAACDecoder::RavivAvavAACDecoder() : input_(maxAccessUnitBytes + AV_INPUT_BUFFER_PADDING_SIZE, 0) {
    const auto most = static_cast<std::size_t>(RavivAvavAACMode::lc().framesPerPacket);
    left_.reserve(most);
    right_.reserve(most);
}

RavivAvavAACDecoder::~RavivAvavAACDecoder() = default;

// Worked LC example: 00010 0011 0010 000 is 16 bits, bytes 0x11 0x90. For ELD, the escape 31 plus
// 7 (39 - 32) takes 11 bits, rate and channels take 8, and the ELD fields take 11, so 30 bits pad
// to 4 bytes.
util::Bytes RavivAvavAACDecoder::audioSpecificConfig(bool isELD) {
    BitWriter bits;
    if (isELD) {
        bits.put(31, 5); // escape: the object type follows in six more bits
        bits.put(objectTypeELD - 32, 6);
    } else {
        bits.put(objectTypeLC, 5);
    }
    bits.put(samplingIndex48k, 4);
    bits.put(channelConfigStereo, 4);
    if (isELD) {
        bits.put(1, 1); // frameLengthFlag: 480 samples
        bits.put(0, 3); // section, scale factor and spectral data without resilience tools
        bits.put(0, 1); // no low-delay SBR
        bits.put(0, 4); // ELDEXT_TERM: no extensions
        bits.put(0, 2); // epConfig 0: no error protection
    } else {
        bits.put(0, 1); // frameLengthFlag: 1024 samples
        bits.put(0, 1); // dependsOnCoreCoder
        bits.put(0, 1); // extensionFlag
    }
    return bits.take();
}

// The new context is moved into context_ only after every step has succeeded. On failure the log
// carries the libavcodec status, context_ stays empty, and the next decode() tries to build again.
bool RavivAvavAACDecoder::build(bool isELD) {
    const auto fail = [isELD](int status) {
        diag::DiagLog::log(std::string("RavivAvav AAC 解碼器建立失敗 (isELD=") + (isELD ? "true" : "false") +
                           "): " + std::to_string(status));
        return false;
    };
    // By name: the native decoder, which does both profiles, whatever else is installed.
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    if (codec == nullptr) return fail(AVERROR_DECODER_NOT_FOUND);
    util::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return fail(AVERROR(ENOMEM));
    const util::Bytes config = audioSpecificConfig(isELD);
    // libavcodec requires extradata to be padded, so AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes
    // follow the config.
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata == nullptr) return fail(AVERROR(ENOMEM));
    std::memcpy(context->extradata, config.data(), config.size());
    context->extradata_size = static_cast<int>(config.size());
    context->sample_rate = RavivAvavPacket::sampleRate;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (const int status = av_channel_layout_copy(&context->ch_layout, &stereo); status < 0) return fail(status);
    // This is only a request: receiveFrames() still checks each frame's format and rejects
    // anything other than planar float.
    context->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
    if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0) return fail(status);
    // The packet and frame survive rebuilds, so they are allocated only once.
    if (!packet_) packet_.reset(av_packet_alloc());
    if (!frame_) frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) return fail(AVERROR(ENOMEM));
    context_ = std::move(context);
    activeIsELD_ = isELD;
    ++buildCount_;
    return true;
}

// Example: an ELD unit with expectedFrames 480 succeeds only if the drained frames add up to
// exactly 480 samples per channel. A negative expectedFrames becomes 0, which always fails because
// an empty result is refused.
std::optional<RavivAvavRingBuffer::DecodedStereo> RavivAvavAACDecoder::decode(util::ByteView data, bool isELD,
                                                                              int expectedFrames) {
    if (data.empty() || data.size() > maxAccessUnitBytes) return std::nullopt;
    // A profile switch drops the context, so the next line builds one for the new mode.
    if (context_ && activeIsELD_ != isELD) {
        context_.reset();
        activeIsELD_.reset();
    }
    if (!context_ && !build(isELD)) return std::nullopt;

    // The padding behind the unit stays zero: only the first data.size() bytes are ever written.
    std::memcpy(input_.data(), data.data(), data.size());
    packet_->data = input_.data();
    packet_->size = static_cast<int>(data.size());
    // The returned spans view these lists, so clearing them here is what ends the previous
    // result's validity.
    left_.clear();
    right_.clear();
    const int status = avcodec_send_packet(context_.get(), packet_.get());
    // The packet has no buffer reference and only borrows input_, so unreferencing it resets the
    // packet without freeing the bytes.
    av_packet_unref(packet_.get());
    if (status < 0 || !receiveFrames()) return std::nullopt;
    if (left_.empty() || left_.size() != static_cast<std::size_t>(std::max(expectedFrames, 0))) return std::nullopt;
    return RavivAvavRingBuffer::DecodedStereo{left_, right_};
}

bool RavivAvavAACDecoder::receiveFrames() {
    bool ok = true;
    for (;;) {
        // Draining stops on EAGAIN (more input needed) or EOF. Any other negative status ends the
        // loop as a failure, and decode() then returns nothing.
        const int status = avcodec_receive_frame(context_.get(), frame_.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
        if (status < 0) {
            ok = false;
            break;
        }
        const int channels = frame_->ch_layout.nb_channels;
        const std::size_t count = static_cast<std::size_t>(std::max(frame_->nb_samples, 0));
        // Bounded by what one unit can hold, so a hostile stream cannot grow the lists.
        if (frame_->format != AV_SAMPLE_FMT_FLTP || channels < 1 ||
            left_.size() + count > static_cast<std::size_t>(RavivAvavAACMode::lc().framesPerPacket)) {
            // A rejected frame does not stop the loop: it is still unreferenced and draining
            // continues, so no frames stay queued for the next unit.
            ok = false;
        } else {
            const auto* left = reinterpret_cast<const float*>(frame_->extended_data[0]);
            // A unit coded in mono plays on both sides.
            const auto* right = reinterpret_cast<const float*>(frame_->extended_data[channels > 1 ? 1 : 0]);
            left_.insert(left_.end(), left, left + count);
            right_.insert(right_.end(), right, right + count);
        }
        av_frame_unref(frame_.get());
    }
    return ok;
}

// Without a context there is nothing to flush. A built context keeps its mode, so no rebuild
// follows.
void RavivAvavAACDecoder::reset() {
    if (context_) avcodec_flush_buffers(context_.get());
}

} // namespace tevorin::audio
