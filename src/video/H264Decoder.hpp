#pragma once
// Decodes the teacher's H.264 access units (4-byte length-prefixed NAL units) with libavcodec,
// on a VAAPI device when one opens and in software otherwise, and hands decoded pictures over as
// i420 images: 8-bit 4:2:0 software pictures by reference to the decoder's own planes, anything else
// (VAAPI surfaces, 4:4:4, 10-bit) converted to I420 once. Nothing is converted to RGB here.
// The session is rebuilt only when a keyframe brings different parameter sets.
// Thread-safety: not thread-safe; every call comes from the pipeline's serial decode queue.
#include "util/ByteOrder.hpp"
#include "util/CodecHandles.hpp"
#include "video/DecodedImage.hpp"
#include "video/FrameDecoder.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tevorin::video {

class H264Decoder final : public FrameDecoder {
public:
    struct ParameterSets {
        std::optional<util::Bytes> sps;
        std::optional<util::Bytes> pps;
        bool operator==(const ParameterSets&) const = default;
    };

    // One thread and low delay: every picture leaves before decode() returns, so the pipeline can
    // pair it with the timestamp of the frame being decoded.
    static constexpr int threadCount = 1;

    H264Decoder();
    ~H264Decoder() override;
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Decode queue. Stops first, then stores the handler; the next keyframe builds a session.
    void start(ImageHandler onImage) override;
    // Decode queue. Drops the session and forgets the active parameter sets; onDecodeError stays.
    void stop() override;
    // Any thread: reads the SPS only.
    std::optional<PictureSize> declaredPictureSize(util::ByteView data,
                                                   std::optional<util::ByteView> sps) const override;
    // Decode queue. Images reach the handler and failures onDecodeError before this returns.
    // Parameter sets are whole NAL units without start code or length prefix.
    void decode(util::ByteView data, bool isKeyframe, std::optional<util::ByteView> sps,
                std::optional<util::ByteView> pps) override;

    // Decode queue. An i420 image of a decoded picture with the matrix and range it is tagged with
    // (BT.709 when the colour space says so, BT.601 otherwise; full range for JPEG range). A yuv420p
    // or yuvj420p picture is wrapped with a new reference to its buffers, which stay valid after the
    // decoder moves on; other formats are downloaded from the GPU when needed and converted to I420
    // with one cached conversion context. None when that fails or the picture is out of bounds.
    std::optional<DecodedImage> makeImage(const AVFrame& picture);

    // First SPS (NAL type 7) and PPS (type 8) of length-prefixed or start-code-delimited data.
    static ParameterSets extractParameterSetsFromAVCC(util::ByteView data);
    static ParameterSets extractParameterSetsFromAnnexB(util::ByteView data);

private:
    void rebuildSession(const util::Bytes& sps, const util::Bytes& pps);
    void closeSession(bool drain);
    // Hands every finished picture, as an image, to onImage_; false when libavcodec reported a failure.
    bool receivePictures();
    // Opens the VAAPI device once per decoder and logs which backend decodes.
    AVBufferRef* hardwareDevice();
    void reportError() const;
    std::optional<DecodedImage> convertToI420(const AVFrame& picture, YuvMatrix matrix, bool fullRange);

    util::CodecContextPtr session_;
    ImageHandler onImage_;
    std::optional<util::Bytes> activeSPS_;
    std::optional<util::Bytes> activePPS_;
    util::CodecBufferPtr hwDevice_;
    bool hwDeviceTried_ = false;
    util::CodecFramePtr picture_;
    util::CodecFramePtr downloaded_;
    util::ScalerPtr sws_;
};

} // namespace tevorin::video
