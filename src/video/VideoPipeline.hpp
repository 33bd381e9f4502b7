#pragma once
// The broadcast video pipeline as the command listener drives it.
// Thread-safety: start/stop on the main thread; ingestFrame from any media thread.
#include "util/Signal.hpp"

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

    // Emitted on the decode queue.
    util::Signal<> onFirstFrameArrived;
    util::Signal<> onKeyframeNeeded;
};

} // namespace tevorin::video
