/*
 * Turns a picture number into a synthetic picture and encodes it, either to H.264 through
 * libavcodec's libx264 or to JPEG through libjpeg-turbo. Each picture is first drawn as packed RGB
 * into one reusable buffer. That picture is a solid colour, or moving bars or a DetailedPattern
 * under a frame counter, optionally overlaid with a CaptureStamp. For H.264 the buffer is
 * converted to 4:2:0 YUV in the codec frame and encoded at one packet per picture; the packet's
 * Annex B stream is then split into SPS, PPS and a 4-byte length-prefixed access unit. For JPEG
 * the buffer is converted to BGRA and compressed. Only create() opens the codec and allocates the
 * frame and packet, so every encoder must come from it.
 */
#include "TestPatternEncoder.hpp"

#include "CaptureStamp.hpp"
#include "DetailedPattern.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace tevorin::teacher {

namespace {

struct YUV {
    std::uint8_t y, u, v;
};

// BT.601 limited range, what the decoder side assumes for untagged streams.
YUV toYUV(int r, int g, int b) {
    // Example: white (255,255,255) gives y = 16 + (220*255 + 128)/256 = 16 + 219 = 235, and u = v
    // = 128 because the chroma coefficients of each row sum to zero. Black gives 16, 128, 128. The
    // +128 rounds the division by 256.
    const int y = 16 + (66 * r + 129 * g + 25 * b + 128) / 256;
    const int u = 128 + (-38 * r - 74 * g + 112 * b + 128) / 256;
    const int v = 128 + (112 * r - 94 * g - 18 * b + 128) / 256;
    // The clamp keeps every result in byte range whatever the input.
    return {static_cast<std::uint8_t>(std::clamp(y, 0, 255)), static_cast<std::uint8_t>(std::clamp(u, 0, 255)),
            static_cast<std::uint8_t>(std::clamp(v, 0, 255))};
}

// 3x5 digits for the frame counter.
constexpr std::array<std::uint16_t, 10> kDigits{0x7B6F, 0x2492, 0x73E7, 0x73CF, 0x5BC9,
                                                0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF};

// Eight RGB triples, one per bar from left to right, selected by barsPixel.
constexpr std::array<std::array<int, 3>, 8> kBars{{{235, 235, 235},
                                                   {235, 235, 16},
                                                   {16, 235, 235},
                                                   {16, 235, 16},
                                                   {235, 16, 235},
                                                   {235, 16, 16},
                                                   {16, 16, 235},
                                                   {16, 16, 16}}};

// RGB of pixel x of the bars in picture `index`.
const std::array<int, 3>& barsPixel(const TestPatternEncoder::Options& options, std::int64_t index, int x) {
    // With width 1280, bars are 160 wide. At picture 10, pixel 1275 looks up (1275 + 40) % 1280 =
    // 35, which is bar 0, so the bars scroll 4 pixels left per picture and wrap around.
    const int barWidth = std::max(1, options.width / 8);
    const int shifted = static_cast<int>((x + index * 4) % options.width);
    // min(7, …) sends columns left over when the width is not a multiple of 8 into the last bar.
    // With width 20, bars are 2 wide, and shifted 19 would be bar 9, clamped to 7.
    return kBars[static_cast<std::size_t>(std::min(7, shifted / barWidth))];
}

// The frame counter, top left, white on black, over packed RGB rows.
void drawCounter(const TestPatternEncoder::Options& options, std::int64_t index, std::uint8_t* rgb) {
    const std::string digits = std::to_string(index);
    // Each glyph cell becomes a square of scale pixels: 720 rows give 18, and any height under 80
    // falls back to 2.
    const int scale = std::max(2, options.height / 40);
    // Four columns per digit: three for the glyph and a fourth that is always black, as spacing.
    const int columns = static_cast<int>(digits.size()) * 4;
    for (int cy = 0; cy < 5; ++cy) {
        for (int cx = 0; cx < columns; ++cx) {
            const int digit = digits[static_cast<std::size_t>(cx / 4)] - '0';
            const int col = cx % 4;
            // Each glyph is 15 bits read row by row from bit 14 down, so row cy and column col is
            // bit 14 - (cy*3 + col). Cells that are off are written black, which forms the black
            // backing.
            const bool on = col != 3 && ((kDigits[static_cast<std::size_t>(digit)] >> (14 - (cy * 3 + col))) & 1);
            const std::uint8_t value = on ? 255 : 0;
            // The grid starts one cell in from the top and left, and the loops stop at the
            // picture's edges, so a counter too long for the picture is cut off instead of written
            // past rgb.
            for (int y = (cy + 1) * scale; y < std::min(options.height, (cy + 2) * scale); ++y) {
                for (int x = (cx + 1) * scale; x < std::min(options.width, (cx + 2) * scale); ++x) {
                    std::uint8_t* p =
                        rgb + (static_cast<std::size_t>(y) * static_cast<std::size_t>(options.width) + x) * 3;
                    p[0] = p[1] = p[2] = value;
                }
            }
        }
    }
}

// Writes a big-endian 32-bit length, then the NAL bytes; a 300-byte NAL gets 00 00 01 2C in front.
void appendLengthPrefixed(std::vector<std::uint8_t>& out, const std::uint8_t* nal, std::size_t size) {
    out.push_back(static_cast<std::uint8_t>(size >> 24));
    out.push_back(static_cast<std::uint8_t>(size >> 16));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), nal, nal + size);
}

} // namespace

std::unique_ptr<TestPatternEncoder> TestPatternEncoder::create(const Options& options, std::string& error) {
    // Even sizes suit 4:2:0 chroma, which halves both dimensions.
    if (options.width < 16 || options.height < 16 || options.width % 2 || options.height % 2 || options.fps < 1) {
        error = "the picture size must be even and at least 16x16, the frame rate at least 1";
        return nullptr;
    }
    av_log_set_level(AV_LOG_ERROR); // x264's per-run statistics are noise on a teacher's terminal
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        error = "libavcodec has no libx264 encoder";
        return nullptr;
    }
    // The encoder owns ctx from the next line on, so each later early return frees it through the
    // destructor.
    std::unique_ptr<TestPatternEncoder> encoder(new TestPatternEncoder(options));
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    encoder->context_ = ctx;
    ctx->width = options.width;
    ctx->height = options.height;
    // With a time base of 1/fps, a pts equal to the picture number places picture n at n/fps
    // seconds.
    ctx->time_base = AVRational{1, options.fps};
    ctx->framerate = AVRational{options.fps, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->gop_size = options.gop;
    // No B-frames: together with zerolatency, each picture sent comes back as one packet, which
    // encode() relies on by receiving once per send.
    ctx->max_b_frames = 0;
    ctx->bit_rate = options.bitrate;
    ctx->thread_count = 1;
    // No global header: libx264 then repeats SPS and PPS in front of every keyframe.
    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    // Makes a picture that encode() marks AV_PICTURE_TYPE_I an IDR, which splitAnnexB then reports
    // as a keyframe.
    av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
    // Keyframes only by the GOP or on request, so students see exactly what a test asks for.
    av_opt_set(ctx->priv_data, "x264-params", "scenecut=0", 0);
    // Settings the encoder can't use are reported here with libavcodec's error text.
    if (int rc = avcodec_open2(ctx, codec, nullptr); rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, text, sizeof text);
        error = std::string("libx264 refused the settings: ") + text;
        return nullptr;
    }
    encoder->frame_ = av_frame_alloc();
    encoder->frame_->format = AV_PIX_FMT_YUV420P;
    encoder->frame_->width = options.width;
    encoder->frame_->height = options.height;
    // Allocates the three planes, each with its own line size, which drawPicture follows.
    if (av_frame_get_buffer(encoder->frame_, 0) < 0) {
        error = "out of memory";
        return nullptr;
    }
    encoder->packet_ = av_packet_alloc();
    return encoder;
}

// rgb_ holds width*height*3 bytes for the encoder's whole life. A DetailedPattern is built only
// when it will be drawn, that is, with no solid colour.
TestPatternEncoder::TestPatternEncoder(Options options)
    : options_(options), rgb_(static_cast<std::size_t>(options.width) * static_cast<std::size_t>(options.height) * 3) {
    if (!options_.color && options_.pattern == Pattern::detailed) {
        detailed_ = std::make_unique<DetailedPattern>(options_.width, options_.height);
    }
}

// Also runs for an encoder that create() gave up on part way, which is how create's early returns
// release what they had allocated.
TestPatternEncoder::~TestPatternEncoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

void TestPatternEncoder::renderRGB(std::int64_t index, std::optional<std::uint32_t> captureStamp) {
    // A solid colour gets neither a pattern nor a counter.
    if (options_.color) {
        for (std::size_t i = 0; i < rgb_.size(); i += 3)
            std::copy(options_.color->begin(), options_.color->end(), rgb_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
        renderPattern(index);
    }
    // The stamp is drawn last, over whatever lies below it.
    if (captureStamp) CaptureStamp::draw(*captureStamp, options_.width, options_.height, rgb_.data());
}

void TestPatternEncoder::renderPattern(std::int64_t index) {
    const auto width = static_cast<std::size_t>(options_.width);
    if (detailed_) {
        detailed_->render(index, rgb_.data());
    } else {
        for (int x = 0; x < options_.width; ++x) {
            const auto& bar = barsPixel(options_, index, x);
            for (std::size_t c = 0; c < 3; ++c)
                rgb_[static_cast<std::size_t>(x) * 3 + c] = static_cast<std::uint8_t>(bar[c]);
        }
        // The bars are vertical, so row 0 is computed once and copied into every other row.
        for (int y = 1; y < options_.height; ++y)
            std::copy_n(rgb_.begin(), width * 3, rgb_.begin() + static_cast<std::ptrdiff_t>(y * width * 3));
    }
    // The counter goes over both patterns.
    drawCounter(options_, index, rgb_.data());
}

void TestPatternEncoder::drawPicture(std::int64_t index, std::optional<std::uint32_t> captureStamp) {
    // The encoder may still hold a reference to the previous picture's buffers; this gives frame_
    // buffers of its own before they are overwritten.
    av_frame_make_writable(frame_);
    renderRGB(index, captureStamp);
    for (int y = 0; y < options_.height; ++y) {
        const std::uint8_t* rgb = &rgb_[static_cast<std::size_t>(y) * static_cast<std::size_t>(options_.width) * 3];
        for (int x = 0; x < options_.width; ++x, rgb += 3) {
            const auto yuv = toYUV(rgb[0], rgb[1], rgb[2]);
            // Rows are addressed through linesize, which can be larger than the width because of
            // padding.
            frame_->data[0][y * frame_->linesize[0] + x] = yuv.y;
            // Chroma comes from the top-left pixel of each 2x2 block rather than an average of the
            // four.
            if ((x % 2) == 0 && (y % 2) == 0) {
                frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2] = yuv.u;
                frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2] = yuv.v;
            }
        }
    }
}

// Produces BGRA with an opaque alpha, in a new vector on each call, for encodeJpeg.
std::vector<std::uint8_t> TestPatternEncoder::drawBGRA(std::int64_t index, std::optional<std::uint32_t> captureStamp) {
    renderRGB(index, captureStamp);
    std::vector<std::uint8_t> pixels(rgb_.size() / 3 * 4);
    for (std::size_t from = 0, to = 0; from < rgb_.size(); from += 3, to += 4) {
        pixels[to] = rgb_[from + 2];
        pixels[to + 1] = rgb_[from + 1];
        pixels[to + 2] = rgb_[from];
        pixels[to + 3] = 255;
    }
    return pixels;
}

std::optional<std::vector<std::uint8_t>> TestPatternEncoder::encodeJpeg(std::int64_t index,
                                                                        std::optional<std::uint32_t> captureStamp) {
    const auto pixels = drawBGRA(index, captureStamp);
    tjhandle handle = tjInitCompress();
    // A compressor handle is created and destroyed on each call; failing to create one gives none.
    if (handle == nullptr) return std::nullopt;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means rows are packed at width*4 bytes; the picture is compressed at quality 85
    // with 4:2:0 chroma and the fast DCT.
    const int rc = tjCompress2(handle, pixels.data(), options_.width, 0, options_.height, TJPF_BGRA, &jpeg, &size,
                               TJSAMP_420, 85, TJFLAG_FASTDCT);
    std::optional<std::vector<std::uint8_t>> out;
    // Any failure of the compression itself leaves out empty.
    if (rc == 0) out = std::vector<std::uint8_t>(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

TestPatternEncoder::EncodedFrame TestPatternEncoder::splitAnnexB(const std::uint8_t* data, std::size_t size) {
    EncodedFrame frame;
    // Start positions of NAL units after each 00 00 01 (a 00 00 00 01 prefix is the same plus a zero).
    std::vector<std::pair<std::size_t, std::size_t>> nals;
    // Example: 00 00 00 01 67 AA 00 00 01 68 BB. The first start code is found at i = 1, so start
    // = 4. The next one at i = 6 closes the NAL [4,6) = 67 AA, and the tail [9,11) = 68 BB is
    // added after the loop. Bytes before the first start code are ignored.
    std::size_t i = 0;
    std::optional<std::size_t> start;
    while (i + 2 < size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start) {
                std::size_t end = i;
                // Trims zeros before the next start code, so the extra leading zero of a 4-byte
                // prefix does not end up inside the previous NAL.
                while (end > *start && data[end - 1] == 0)
                    --end; // trailing zero of a 4-byte start code
                nals.emplace_back(*start, end);
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    // The last NAL runs to the end of the data; a start code at the very end leaves start equal to
    // size and adds nothing.
    if (start && *start < size) nals.emplace_back(*start, size);
    for (const auto& [from, to] : nals) {
        if (to <= from) continue;
        // The low five bits of a NAL's first byte are its type: 7 is an SPS, 8 a PPS and 5 an IDR
        // slice, so 0x67 gives 7.
        const int type = data[from] & 0x1F;
        // A repeated SPS or PPS replaces the earlier one. Every other type, SEI included, stays in
        // the access unit in stream order.
        if (type == 7) {
            frame.sps.assign(data + from, data + to);
        } else if (type == 8) {
            frame.pps.assign(data + from, data + to);
        } else {
            if (type == 5) frame.keyframe = true;
            appendLengthPrefixed(frame.accessUnit, data + from, to - from);
        }
    }
    return frame;
}

std::optional<TestPatternEncoder::EncodedFrame> TestPatternEncoder::encode(std::int64_t index, bool forceKeyframe,
                                                                           std::optional<std::uint32_t> captureStamp) {
    drawPicture(index, captureStamp);
    // Set on every call, together with pict_type below, so a forced keyframe applies to this
    // picture only; NONE leaves the choice to the GOP.
    frame_->pts = index;
    frame_->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context_, frame_) < 0) return std::nullopt;
    // A failed receive, including the case where no packet is ready yet, gives none even though
    // the picture was sent.
    if (avcodec_receive_packet(context_, packet_) < 0) return std::nullopt;
    auto encoded = splitAnnexB(packet_->data, static_cast<std::size_t>(packet_->size));
    // Either an IDR NAL or the packet's key flag marks the frame as a keyframe.
    encoded.keyframe = encoded.keyframe || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    // splitAnnexB copied the bytes, so the packet can be released for the next call.
    av_packet_unref(packet_);
    // A packet with only parameter sets carries no picture and gives none.
    if (encoded.accessUnit.empty()) return std::nullopt;
    return encoded;
}

} // namespace tevorin::teacher
