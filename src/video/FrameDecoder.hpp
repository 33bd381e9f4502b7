#pragma once
// The H.264 decoder as the video pipeline drives it: one access unit in, at most one image out.
// Thread-safety: start, stop and decode from one serial queue; onDecodeError may fire on any thread.
#include "util/ByteOrder.hpp"
#include "util/Signal.hpp"
#include "video/DecodedImage.hpp"
#include "video/PictureLimits.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace tevorin::video {

class FrameDecoder {
public:
    using ImageHandler = std::function<void(DecodedImage)>;

    virtual ~FrameDecoder() = default;
    // Opens a new session, discarding any old one; `onImage` receives the session's pictures as
    // images that keep the decoded YUV planes alive (a picture that cannot be handed over is not
    // reported).
    virtual void start(ImageHandler onImage) = 0;
    virtual void stop() = 0;
    // The picture size a keyframe's sequence parameter set declares (`sps`, else the first one in the
    // access unit), read without decoding; none when there is none to read.
    virtual std::optional<PictureSize> declaredPictureSize(util::ByteView accessUnit,
                                                           std::optional<util::ByteView> sps) const = 0;
    // Decodes one access unit; a resulting image reaches `onImage` before this returns, or none does.
    virtual void decode(util::ByteView accessUnit, bool isKeyframe, std::optional<util::ByteView> sps,
                        std::optional<util::ByteView> pps) = 0;

    // Told when the stream can no longer be decoded without a keyframe.
    util::Signal<> onDecodeError;
};

} // namespace tevorin::video
