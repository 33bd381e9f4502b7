/*
 * Encodes solid-colour pictures through libx264 and reshapes each packet for the decoder tests.
 * create() opens a context with the requested size, pixel format, colour tags and x264 options,
 * and allocates one frame and one packet that every encode() reuses. encode() fills every plane
 * with the sample values of one colour, sends the frame, takes one packet, and splits its
 * start-code stream with splitAnnexB. appendLengthPrefixed then reframes each unit, with and
 * without the parameter sets. Zero latency and no B-frames let the tests expect a packet back from
 * each encode() call.
 */
#pragma once
// Builds real H.264 test streams with libavcodec's libx264 encoder: solid-colour pictures,
// parameter sets repeated in every keyframe, access units turned from start codes into the
// 4-byte length-prefixed form the receiver decodes.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tevorin::test_support {

// Channel values run from 0 to 255.
struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

// How pictures are stored and tagged in the stream; the colour is converted to match.
struct StreamFormat {
    // Must be a planar YUV format whose descriptor encode() can read for bit depth and chroma
    // subsampling.
    AVPixelFormat pixelFormat = AV_PIX_FMT_YUV420P; // 8- or 10-bit planar YUV
    bool bt709 = false;                             // else BT.601 (left untagged)
    bool fullRange = false;
};

struct EncodedFrame {
    bool key = false;
    std::vector<std::uint8_t> sps; // empty when the frame has none
    std::vector<std::uint8_t> pps;
    std::vector<std::uint8_t> accessUnit;                  // length-prefixed, without SPS and PPS
    std::vector<std::uint8_t> accessUnitWithParameterSets; // length-prefixed, every unit
};

// NAL units of an Annex B byte stream, without their start codes.
inline std::vector<std::vector<std::uint8_t>> splitAnnexB(const std::uint8_t* data, std::size_t size) {
    // Worked example: in {0,0,0,1,0x67,5,0,0,0,1} a start code is found at 1, so the unit begins
    // at 4. The next code is found at 7, and the zero byte before it is trimmed, giving {0x67,5}.
    // The last unit would begin at 10, the end, so nothing more is added.
    std::vector<std::vector<std::uint8_t>> units;
    std::size_t i = 0;
    std::optional<std::size_t> unitStart;
    // Only 3-byte codes are searched for. The leading zero of a 4-byte code is removed by the
    // trimming below, and bytes before the first code are dropped.
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            std::size_t end = i;
            // Trailing zeros are trimmed, but never back past the unit's own start.
            while (end > 0 && unitStart && end > *unitStart && data[end - 1] == 0)
                --end;
            if (unitStart) units.emplace_back(data + *unitStart, data + end);
            unitStart = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    // The last unit runs to the end of the data, unless a start code ends it with nothing after.
    if (unitStart && *unitStart < size) units.emplace_back(data + *unitStart, data + size);
    return units;
}

// Writes a 4-byte big-endian length before the unit; for example, 4096 bytes become 00 00 10 00.
inline void appendLengthPrefixed(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& unit) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), unit.begin(), unit.end());
}

class H264TestEncoder {
public:
    // None when libavcodec was built without libx264. `x264Params` tunes the encoder ("key=value:...").
    static std::unique_ptr<H264TestEncoder> create(int width, int height, const char* x264Params = "",
                                                   StreamFormat format = {}) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) return nullptr;
        // This sets libav's log level for the whole process, not just for this encoder.
        av_log_set_level(AV_LOG_ERROR); // the encoder's statistics only clutter test output
        auto encoder = std::unique_ptr<H264TestEncoder>(new H264TestEncoder);
        encoder->format_ = format;
        AVCodecContext* c = avcodec_alloc_context3(codec);
        encoder->context_ = c;
        c->width = width;
        c->height = height;
        c->pix_fmt = format.pixelFormat;
        if (format.bt709) {
            c->colorspace = AVCOL_SPC_BT709;
            c->color_primaries = AVCOL_PRI_BT709;
            c->color_trc = AVCOL_TRC_BT709;
        }
        c->color_range = format.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        c->time_base = AVRational{1, 25};
        c->framerate = AVRational{25, 1};
        // A long GOP, so only the first picture is a keyframe unless encode() forces one.
        c->gop_size = 1000;
        // Together with zerolatency and one thread, this lets each sent frame come back as one
        // packet in order.
        c->max_b_frames = 0;
        c->thread_count = 1;
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        if (*x264Params != '\0') av_opt_set(c->priv_data, "x264-params", x264Params, 0);
        // On failure the half-built encoder is released by its destructor, which frees the
        // context.
        if (avcodec_open2(c, codec, nullptr) < 0) return nullptr;
        encoder->frame_ = av_frame_alloc();
        encoder->packet_ = av_packet_alloc();
        encoder->frame_->format = format.pixelFormat;
        encoder->frame_->width = width;
        encoder->frame_->height = height;
        // Allocates the frame's planes once; encode() writes into them again for each picture.
        if (av_frame_get_buffer(encoder->frame_, 0) < 0) return nullptr;
        return encoder;
    }

    // The av_*_free calls take the pointers' addresses and also accept members that are still
    // null.
    ~H264TestEncoder() {
        avcodec_free_context(&context_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }

    // One picture of a single colour in the stream's matrix and range; forceKey asks for an IDR picture.
    std::optional<EncodedFrame> encode(Rgb colour, bool forceKey = false) {
        // The encoder may still hold a reference to the last picture's buffer, so the frame is
        // made writable before it is refilled.
        if (av_frame_make_writable(frame_) < 0) return std::nullopt;
        const double kr = format_.bt709 ? 0.2126 : 0.299;
        const double kb = format_.bt709 ? 0.0722 : 0.114;
        // Luma runs from 0 to 1 here and cb and cr from -0.5 to 0.5. Worked example: BT.601 red
        // gives luma 0.299, cr 0.5 and cb about -0.169. In limited range that becomes Y 81, U 90
        // and V 240, the values the DecodedImage colour table uses.
        const double luma = (kr * colour.r + (1 - kr - kb) * colour.g + kb * colour.b) / 255;
        const double cb = (colour.b / 255.0 - luma) / (2 * (1 - kb));
        const double cr = (colour.r / 255.0 - luma) / (2 * (1 - kr));
        const double lumaScale = format_.fullRange ? 255 : 219;
        const double chromaScale = format_.fullRange ? 255 : 224;
        const double lumaOffset = format_.fullRange ? 0 : 16;
        const auto* descriptor = av_pix_fmt_desc_get(format_.pixelFormat);
        const int depth = descriptor->comp[0].depth;
        // Clamps to the 8-bit range, scales to the plane's depth and rounds, so 240 becomes 960 in
        // a 10-bit stream.
        const auto sample = [depth](double eightBit) {
            return static_cast<int>(std::clamp(eightBit, 0.0, 255.0) * (1 << (depth - 8)) + 0.5);
        };
        const int values[3] = {sample(lumaOffset + lumaScale * luma), sample(128 + chromaScale * cb),
                               sample(128 + chromaScale * cr)};
        for (int plane = 0; plane < 3; ++plane) {
            const int shiftW = plane == 0 ? 0 : descriptor->log2_chroma_w;
            const int shiftH = plane == 0 ? 0 : descriptor->log2_chroma_h;
            // Negating around an arithmetic shift rounds up, so width 5 with shift 1 gives 3
            // chroma columns. With 4:4:4 the shift is 0.
            const int planeWidth = -((-frame_->width) >> shiftW);
            const int planeHeight = -((-frame_->height) >> shiftH);
            for (int row = 0; row < planeHeight; ++row) {
                std::uint8_t* line = frame_->data[plane] + row * frame_->linesize[plane];
                for (int x = 0; x < planeWidth; ++x) {
                    // Deeper samples take two bytes each, copied in the host's byte order.
                    if (depth > 8) {
                        const auto value = static_cast<std::uint16_t>(values[plane]);
                        std::memcpy(line + 2 * x, &value, 2);
                    } else {
                        line[x] = static_cast<std::uint8_t>(values[plane]);
                    }
                }
            }
        }
        frame_->pts = pts_++;
        // AV_PICTURE_TYPE_I asks for a keyframe, and NONE leaves the choice to the encoder.
        frame_->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(context_, frame_) < 0) return std::nullopt;
        // Fails if the encoder holds the picture back instead of returning a packet at once.
        if (avcodec_receive_packet(context_, packet_) < 0) return std::nullopt;

        EncodedFrame out;
        out.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        for (auto& unit : splitAnnexB(packet_->data, static_cast<std::size_t>(packet_->size))) {
            if (unit.empty()) continue;
            // The low five bits of the NAL header give the type: 7 is an SPS and 8 a PPS. Every
            // unit goes into accessUnitWithParameterSets, and only other types go into accessUnit.
            const int type = unit[0] & 0x1F;
            appendLengthPrefixed(out.accessUnitWithParameterSets, unit);
            if (type == 7) {
                out.sps = unit;
            } else if (type == 8) {
                out.pps = unit;
            } else {
                appendLengthPrefixed(out.accessUnit, unit);
            }
        }
        // Releases the packet's data, so the same packet can receive the next picture.
        av_packet_unref(packet_);
        return out;
    }

private:
    // Private, so an encoder can only come from create(), which returns null when setup fails.
    H264TestEncoder() = default;
    StreamFormat format_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::int64_t pts_ = 0;
};

} // namespace tevorin::test_support
