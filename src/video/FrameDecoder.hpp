#pragma once
// The H.264 decoder as the video pipeline drives it: one access unit in, at most one image out.
// Thread-safety: start, stop and decode from one serial queue; onDecodeError may fire on any thread.
#include "video/DecodedImage.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace tevorin::video {

class FrameDecoder {
public:
    using ImageHandler = std::function<void(DecodedImage)>;
    using ByteView = std::span<const std::uint8_t>;

    virtual ~FrameDecoder() = default;
    // Opens a new session, discarding any old one; `onImage` receives the session's pictures,
    // already converted to images (a picture that cannot be converted is not reported).
    virtual void start(ImageHandler onImage) = 0;
    virtual void stop() = 0;
    // Decodes one access unit; a resulting image reaches `onImage` before this returns, or none does.
    virtual void decode(ByteView accessUnit, bool isKeyframe, std::optional<ByteView> sps,
                        std::optional<ByteView> pps) = 0;

    // Set by the owner before use; told when the stream can no longer be decoded without a keyframe.
    std::function<void()> onDecodeError;
};

} // namespace tevorin::video
