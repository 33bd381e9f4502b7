/*
 * Turns access units into decoded images through one libavcodec H.264 session at a time. decode()
 * takes parameter sets from the caller or from the access unit itself. On a keyframe whose sets
 * differ from activeSPS_ and activePPS_, it rebuilds the session from an avcC record built out of
 * them. A failed rebuild leaves session_ empty, so each later decode reports an error until a
 * keyframe opens one. After a packet is sent, receivePictures() drains every finished picture
 * before decode() returns, and makeImage() either wraps the decoder's yuv420p planes by reference
 * or converts other layouts into a new I420 buffer through the cached sws_ context.
 */
#include "video/H264Decoder.hpp"

#include "diag/DiagLog.hpp"
#include "net/H264Nal.hpp"
#include "video/H264SpsReader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <string>

namespace tevorin::video {

namespace {

using net::h264::nalTypePPS;
using net::h264::nalTypeSPS;
constexpr std::size_t maxParameterSetSize = 0xFFFF; // avcC stores each length in 16 bits
constexpr int imageRowAlignment = 64;               // keeps swscale on its SIMD paths

// Keeps the first SPS and first PPS; true once both are known.
bool takeUnit(H264Decoder::ParameterSets& sets, util::ByteView unit) {
    if (!unit.empty()) {
        const std::uint8_t type = net::h264::nalType(unit[0]);
        // Later duplicates are ignored, so the first SPS and the first PPS win even when a unit
        // repeats them.
        if (type == nalTypeSPS && !sets.sps) sets.sps = util::Bytes(unit.begin(), unit.end());
        if (type == nalTypePPS && !sets.pps) sets.pps = util::Bytes(unit.begin(), unit.end());
    }
    return sets.sps && sets.pps;
}

// Length of the start code (00 00 00 01 or 00 00 01) at `i`, 0 when there is none.
std::size_t startCodeAt(util::ByteView data, std::size_t i) {
    // Both checks bound the index by the span size first, so a start code cut off at the end of
    // the data reports 0.
    if (i + 4 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return 4;
    if (i + 3 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return 3;
    return 0;
}

// avcC decoder configuration record with 4-byte NAL lengths, one SPS and one PPS; none when
// the sets cannot be framed.
std::optional<util::Bytes> makeAvcC(const util::Bytes& sps, const util::Bytes& pps) {
    // Four SPS bytes are needed because the record copies the profile, compatibility and level
    // bytes after the NAL header byte; the 0xFFFF cap keeps each length within its two bytes.
    if (sps.size() < 4 || pps.empty() || sps.size() > maxParameterSetSize || pps.size() > maxParameterSetSize) {
        return std::nullopt;
    }
    // Version 1, then sps[1..3]; 0xFF sets lengthSizeMinusOne to 3 for 4-byte NAL lengths, and
    // 0xE1 declares exactly one SPS.
    util::Bytes record{1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    // Big-endian 16-bit length: a 300-byte SPS is written as 0x01 0x2C.
    record.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(sps.size()));
    record.insert(record.end(), sps.begin(), sps.end());
    // Count of PPS entries, then its length and bytes in the same form as the SPS.
    record.push_back(1);
    record.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(pps.size()));
    record.insert(record.end(), pps.begin(), pps.end());
    return record;
}

// Prefers VAAPI surfaces when the context has a device; otherwise the first software format.
// libavcodec calls this again without VAAPI when the hardware path fails to initialise.
AVPixelFormat chooseFormat(AVCodecContext* context, const AVPixelFormat* formats) {
    if (context->hw_device_ctx != nullptr) {
        for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
            if (*f == AV_PIX_FMT_VAAPI) return *f;
        }
    }
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*f);
        // When every offered format is a hardware one, AV_PIX_FMT_NONE is returned, which refuses
        // the negotiation.
        if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0) return *f;
    }
    return AV_PIX_FMT_NONE;
}

std::string byteCounts(const util::Bytes& sps, const util::Bytes& pps) {
    return "（SPS " + std::to_string(sps.size()) + "B / PPS " + std::to_string(pps.size()) + "B）";
}

} // namespace

H264Decoder::H264Decoder() = default;
H264Decoder::~H264Decoder() = default;

void H264Decoder::start(ImageHandler onImage) {
    // Calling stop() first drops any old session and active sets, so the new handler's first
    // keyframe always builds a fresh session.
    stop();
    onImage_ = std::move(onImage);
}

void H264Decoder::stop() {
    // Decoding is synchronous and low-delay, so no picture is in flight once decode() returned.
    session_.reset();
    onImage_ = nullptr;
    activeSPS_.reset();
    activePPS_.reset();
}

std::optional<PictureSize> H264Decoder::declaredPictureSize(util::ByteView data,
                                                            std::optional<util::ByteView> sps) const {
    // An SPS given by the caller wins. Otherwise length-prefixed framing is tried before start
    // codes, and the first framing that yields an SPS decides, whether or not it also holds a PPS.
    if (sps) return readH264CodedPictureSize(*sps);
    for (auto scan : {&H264Decoder::extractParameterSetsFromAVCC, &H264Decoder::extractParameterSetsFromAnnexB}) {
        if (ParameterSets found = scan(data); found.sps) return readH264CodedPictureSize(*found.sps);
    }
    return std::nullopt;
}

void H264Decoder::decode(util::ByteView data, bool isKeyframe, std::optional<util::ByteView> sps,
                         std::optional<util::ByteView> pps) {
    // Without a handler (before start or after stop) or without bytes, nothing is decoded and no
    // error is reported.
    if (!onImage_ || data.empty()) return;

    if (isKeyframe) {
        // Sets passed in take precedence; the scans below only fill in whichever of the two is
        // still missing.
        ParameterSets sets;
        if (sps) sets.sps = util::Bytes(sps->begin(), sps->end());
        if (pps) sets.pps = util::Bytes(pps->begin(), pps->end());
        for (auto scan : {&H264Decoder::extractParameterSetsFromAVCC, &H264Decoder::extractParameterSetsFromAnnexB}) {
            // Once both are held, further scanning is skipped, so Annex B parsing never runs when
            // the caller or the AVCC scan supplied both.
            if (sets.sps && sets.pps) break;
            ParameterSets found = scan(data);
            if (!sets.sps) sets.sps = std::move(found.sps);
            if (!sets.pps) sets.pps = std::move(found.pps);
        }
        if (sets.sps && sets.pps) {
            // Equal optional byte vectors mean a keyframe repeating the active sets reuses the
            // open session. A keyframe lacking either set leaves the current session untouched.
            const bool unchanged = session_ && sets.sps == activeSPS_ && sets.pps == activePPS_;
            if (!unchanged) {
                rebuildSession(*sets.sps, *sets.pps);
                // Stored even after a failed rebuild: the same sets then retry while no session exists.
                activeSPS_ = std::move(sets.sps);
                activePPS_ = std::move(sets.pps);
            }
        }
    }

    // Reached by every frame before the first successful rebuild and after a failed one, so the
    // pipeline keeps being told to wait for a keyframe.
    if (!session_) {
        reportError();
        return;
    }

    util::CodecPacketPtr packet(av_packet_alloc());
    // av_new_packet allocates AV_INPUT_BUFFER_PADDING_SIZE extra bytes beyond the size it is
    // given, so the data size plus that padding must still fit an int.
    if (!packet || data.size() > static_cast<std::size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE ||
        av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) {
        reportError();
        return;
    }
    std::memcpy(packet->data, data.data(), data.size());
    // The key flag follows the caller's isKeyframe, not anything parsed from the data.
    if (isKeyframe) packet->flags |= AV_PKT_FLAG_KEY;

    const int status = avcodec_send_packet(session_.get(), packet.get());
    if (status < 0) {
        diag::DiagLog::log("H.264 解碼錯誤: " + std::to_string(status) + "，等待下一關鍵幀自愈");
        reportError();
        return;
    }
    // Draining right after the send is what delivers this packet's picture before decode()
    // returns.
    if (!receivePictures()) reportError();
}

bool H264Decoder::receivePictures() {
    // One frame is allocated lazily and reused for every receive; each pass unrefs it so the next
    // receive starts from an empty frame.
    if (!picture_) picture_.reset(av_frame_alloc());
    if (!picture_) return false;
    bool ok = true;
    for (;;) {
        const int status = avcodec_receive_frame(session_.get(), picture_.get());
        // EAGAIN means the decoder wants more input and EOF that it is drained; neither counts as
        // a failure.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
        if (status < 0) {
            ok = false;
            break;
        }
        // Concealed pictures are not shown: the pipeline waits for the next keyframe instead.
        if (picture_->decode_error_flags != 0 || (picture_->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            // The loop keeps draining after a damaged picture, so any later finished picture is
            // still delivered and the frame still unrefed.
            ok = false;
        } else if (std::optional<DecodedImage> image = makeImage(*picture_); image && onImage_) {
            // A picture that cannot be handed over is dropped without an error: the stream is fine.
            onImage_(std::move(*image));
        }
        av_frame_unref(picture_.get());
    }
    // The break paths skip the unref inside the loop; this one releases whatever the last receive
    // left behind.
    av_frame_unref(picture_.get());
    return ok;
}

void H264Decoder::rebuildSession(const util::Bytes& sps, const util::Bytes& pps) {
    // Dropping the old session first means every failure below leaves no session, which decode()
    // turns into onDecodeError until a keyframe opens one.
    session_.reset();

    const std::optional<util::Bytes> avcC = makeAvcC(sps, pps);
    if (!avcC) {
        diag::DiagLog::log("H.264 參數集建立失敗: " + std::to_string(AVERROR_INVALIDDATA) + byteCounts(sps, pps));
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        diag::DiagLog::log("H.264 解碼 session 建立失敗: " + std::to_string(AVERROR_DECODER_NOT_FOUND));
        return;
    }
    util::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (context) {
        // av_mallocz zeroes the padding bytes libavcodec expects after extradata.
        context->extradata = static_cast<std::uint8_t*>(av_mallocz(avcC->size() + AV_INPUT_BUFFER_PADDING_SIZE));
    }
    if (!context || context->extradata == nullptr) {
        diag::DiagLog::log("H.264 解碼 session 建立失敗: " + std::to_string(AVERROR(ENOMEM)));
        return;
    }
    std::memcpy(context->extradata, avcC->data(), avcC->size());
    context->extradata_size = static_cast<int>(avcC->size());
    context->thread_count = threadCount;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Report damaged data instead of concealing it, so the pipeline can ask for a keyframe.
    context->err_recognition |= AV_EF_EXPLODE;
    context->get_format = chooseFormat;
    // The pipeline measures keyframes before they get here; this also covers a sequence parameter
    // set sent inside a later access unit, which libavcodec would otherwise follow.
    context->max_pixels = maxPicturePixels;
    // The context takes its own reference to the device while hwDevice_ keeps the decoder's, so
    // the device outlives each rebuilt session.
    if (AVBufferRef* device = hardwareDevice()) context->hw_device_ctx = av_buffer_ref(device);

    const int status = avcodec_open2(context.get(), codec, nullptr);
    if (status == AVERROR_INVALIDDATA) {
        // libavcodec parses the parameter sets while opening and refuses the session over them.
        diag::DiagLog::log("H.264 參數集建立失敗: " + std::to_string(status) + byteCounts(sps, pps));
        return;
    }
    if (status < 0) {
        diag::DiagLog::log("H.264 解碼 session 建立失敗: " + std::to_string(status));
        return;
    }
    // Stored only after avcodec_open2 succeeded, so session_ is either null or an open context.
    session_ = std::move(context);
    diag::DiagLog::log("H.264 硬體解碼器就緒" + byteCounts(sps, pps));
}

AVBufferRef* H264Decoder::hardwareDevice() {
    // The flag is set before the attempt, so a failed VAAPI open is not retried for later sessions
    // and the backend is logged once per decoder.
    if (!hwDeviceTried_) {
        hwDeviceTried_ = true;
        AVBufferRef* device = nullptr;
        const int status = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
        if (status == 0) {
            hwDevice_.reset(device);
            diag::DiagLog::log("H.264 解碼後端：VAAPI");
        } else {
            diag::DiagLog::log("H.264 解碼後端：軟體（VAAPI 無法使用：" + std::to_string(status) + "）");
        }
    }
    return hwDevice_.get();
}

void H264Decoder::reportError() const {
    onDecodeError.emit();
}

std::optional<DecodedImage> H264Decoder::makeImage(const AVFrame& picture) {
    // Any colour space other than BT.709, unspecified included, is treated as BT.601.
    const YuvMatrix matrix = picture.colorspace == AVCOL_SPC_BT709 ? YuvMatrix::bt709 : YuvMatrix::bt601;
    // The yuvj formats count as full range even when color_range itself is unset.
    const bool fullRange = picture.color_range == AVCOL_RANGE_JPEG || picture.format == AV_PIX_FMT_YUVJ420P ||
                           picture.format == AV_PIX_FMT_YUVJ422P || picture.format == AV_PIX_FMT_YUVJ444P;
    // Only 8-bit planar 4:2:0 can be wrapped as it is; hardware surfaces, other subsamplings and
    // higher bit depths go through convertToI420.
    if (picture.format != AV_PIX_FMT_YUV420P && picture.format != AV_PIX_FMT_YUVJ420P) {
        return convertToI420(picture, matrix, fullRange);
    }
    // A new reference keeps the decoder's buffers alive with the image; libavcodec allocates fresh
    // ones for later pictures instead of writing into these.
    std::shared_ptr<AVFrame> reference(av_frame_alloc(), [](AVFrame* frame) { av_frame_free(&frame); });
    if (!reference || av_frame_ref(reference.get(), &picture) < 0) return std::nullopt;
    const AVFrame& frame = *reference;
    // Rounding up matches DecodedImage's chroma size: a 1919x1079 picture has 960x540 chroma
    // planes.
    const int chromaWidth = (frame.width + 1) / 2;
    const int chromaHeight = (frame.height + 1) / 2;
    // The new reference is the image's owner, so the planes stay valid while any copy of the image
    // lives; makeI420 may still refuse the picture.
    return DecodedImage::makeI420(
        frame.width, frame.height, {frame.data[0], frame.linesize[0], frame.width, frame.height},
        {frame.data[1], frame.linesize[1], chromaWidth, chromaHeight},
        {frame.data[2], frame.linesize[2], chromaWidth, chromaHeight}, std::move(reference), matrix, fullRange);
}

std::optional<DecodedImage> H264Decoder::convertToI420(const AVFrame& picture, YuvMatrix matrix, bool fullRange) {
    const AVFrame* source = &picture;
    // A hardware surface is first transferred into downloaded_, which is reused between pictures;
    // its software format then drives the conversion below.
    if (picture.hw_frames_ctx != nullptr) {
        if (!downloaded_) downloaded_.reset(av_frame_alloc());
        if (!downloaded_) return std::nullopt;
        av_frame_unref(downloaded_.get());
        if (av_hwframe_transfer_data(downloaded_.get(), &picture, 0) < 0) return std::nullopt;
        source = downloaded_.get();
    }
    const int width = source->width;
    const int height = source->height;
    // The size is checked before allocating, because it comes from the stream and sizes the buffer
    // below; a negative format is unknown.
    if (!isPictureSizeAllowed({width, height}) || source->format < 0) {
        // Each exit after a download unrefs downloaded_, so no transferred picture is held between
        // calls.
        if (source == downloaded_.get()) av_frame_unref(downloaded_.get());
        return std::nullopt;
    }

    // sws_getCachedContext reuses the context while size and format stay, and frees it otherwise.
    // Source and destination share matrix and range: only the layout and bit depth change.
    sws_.reset(sws_getCachedContext(sws_.release(), width, height, static_cast<AVPixelFormat>(source->format), width,
                                    height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    // Identical coefficients and range on both sides, with brightness 0 and contrast and
    // saturation 1.0 in 16.16 fixed point, leave colours unchanged.
    const int* coefficients = sws_getCoefficients(matrix == YuvMatrix::bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    const int range = fullRange ? 1 : 0;
    if (!sws_ ||
        sws_setColorspaceDetails(sws_.get(), coefficients, range, coefficients, range, 0, 1 << 16, 1 << 16) < 0) {
        if (source == downloaded_.get()) av_frame_unref(downloaded_.get());
        return std::nullopt;
    }

    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    // Rounds up to a multiple of 64: a 1918-pixel width gets a 1920-byte luma stride, and its
    // 959-sample chroma rows get 960.
    const auto aligned = [](int bytes) {
        return (bytes + imageRowAlignment - 1) / imageRowAlignment * imageRowAlignment;
    };
    const int lumaStride = aligned(width);
    const int chromaStride = aligned(chromaWidth);
    const std::size_t lumaBytes = static_cast<std::size_t>(lumaStride) * static_cast<std::size_t>(height);
    const std::size_t chromaBytes = static_cast<std::size_t>(chromaStride) * static_cast<std::size_t>(chromaHeight);
    // Padding behind the last row: swscale's SIMD stores may run past a row's last sample.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(lumaBytes + 2 * chromaBytes + imageRowAlignment);
    // Y, U and V lie back to back in the one buffer; the fourth pointer and stride are unused for
    // I420.
    std::uint8_t* destination[4] = {pixels->data(), pixels->data() + lumaBytes,
                                    pixels->data() + lumaBytes + chromaBytes, nullptr};
    const int destinationStride[4] = {lumaStride, chromaStride, chromaStride, 0};
    const int rows = sws_scale(sws_.get(), source->data, source->linesize, 0, height, destination, destinationStride);
    if (source == downloaded_.get()) av_frame_unref(downloaded_.get());
    // sws_scale returns the number of output rows written; anything short of the full height is
    // treated as a failed conversion.
    if (rows != height) return std::nullopt;
    // The shared vector is the owner, so the converted planes live as long as the image.
    return DecodedImage::makeI420(width, height, {destination[0], lumaStride, width, height},
                                  {destination[1], chromaStride, chromaWidth, chromaHeight},
                                  {destination[2], chromaStride, chromaWidth, chromaHeight}, std::move(pixels), matrix,
                                  fullRange);
}

H264Decoder::ParameterSets H264Decoder::extractParameterSetsFromAVCC(util::ByteView data) {
    ParameterSets sets;
    std::size_t offset = 0;
    // Each unit is a 4-byte big-endian length followed by that many bytes; the loop needs at least
    // one byte past the prefix.
    while (offset + 4 < data.size()) {
        const std::size_t length = (std::size_t{data[offset]} << 24) | (std::size_t{data[offset + 1]} << 16) |
                                   (std::size_t{data[offset + 2]} << 8) | std::size_t{data[offset + 3]};
        // A zero length or one running past the end stops the scan with whatever was found; offset
        // + 4 is below the size here, so the subtraction cannot wrap.
        if (length == 0 || length > data.size() - offset - 4) break;
        // Stops as soon as both sets are held.
        if (takeUnit(sets, data.subspan(offset + 4, length))) break;
        offset += 4 + length;
    }
    return sets;
}

H264Decoder::ParameterSets H264Decoder::extractParameterSetsFromAnnexB(util::ByteView data) {
    ParameterSets sets;
    // Three bytes or fewer cannot hold a start code and a unit.
    if (data.size() <= 3) return sets;
    std::size_t i = 0;
    // Bytes before the first start code are skipped one at a time.
    while (i + 4 <= data.size()) {
        const std::size_t codeLength = startCodeAt(data, i);
        if (codeLength == 0) {
            ++i;
            continue;
        }
        const std::size_t begin = i + codeLength;
        if (begin >= data.size()) break;
        std::size_t end = begin;
        // A unit ends where the next start code begins, so a following 00 00 00 01 is found at its
        // first zero and none of it joins this unit.
        while (end < data.size() && startCodeAt(data, end) == 0)
            ++end;
        if (takeUnit(sets, data.subspan(begin, end - begin))) break;
        i = end;
    }
    return sets;
}

} // namespace tevorin::video
