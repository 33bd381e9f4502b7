#pragma once
// The broadcast video pipeline as the command listener drives it. Until the decoder lands,
// NullVideoPipeline stands in.
// Thread-safety: start/stop on the main thread; ingestFrame from any media thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tevorin::video {

class VideoPipeline {
public:
    virtual ~VideoPipeline() = default;
    virtual void startUnicast() = 0;
    virtual void startMulticast() = 0;
    virtual void stop() = 0;
    virtual void ingestFrame(std::vector<std::uint8_t> frame, std::optional<std::uint64_t> timestampUs) = 0;

    // Set by the owner before use.
    std::function<void()> onFirstFrameArrived;
    std::function<void()> onKeyframeNeeded;
};

} // namespace tevorin::video
