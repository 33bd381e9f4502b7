#pragma once
// AAC-LC encoder of the teacher tool (libavcodec's native aac, 48 kHz stereo, 128 kbit/s): one raw
// access unit per 1024 input frames, no transport header, as "FZS2" packets carry them. No AAC-ELD:
// FFmpeg's own encoders cannot make it.
// Thread-safety: not thread-safe; one sending thread owns it.
#include "audio/RavivAvavAACMode.hpp"
#include "util/ByteOrder.hpp"
#include "util/CodecHandles.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tevorin::teacher {

class RavivAvavAACEncoder {
public:
    static constexpr audio::RavivAvavAACMode mode = audio::RavivAvavAACMode::lc();

    struct AccessUnit {
        util::Bytes data;
        // Input frame that the unit's first decoded frame stands for; negative for the encoder's
        // priming at the start, so a receiver's output lines up with the input it came from.
        std::int64_t firstFrame = 0;
    };

    // None with `error` filled when the encoder cannot be opened.
    static std::unique_ptr<RavivAvavAACEncoder> create(std::string& error);
    ~RavivAvavAACEncoder();
    RavivAvavAACEncoder(const RavivAvavAACEncoder&) = delete;
    RavivAvavAACEncoder& operator=(const RavivAvavAACEncoder&) = delete;

    // Exactly mode.framesPerPacket frames per channel, samples in [-1, 1]. Appends the units that
    // became ready (none for the first block: the encoder looks one block ahead); false on failure.
    bool encode(std::span<const float> left, std::span<const float> right, std::vector<AccessUnit>& out);
    // The units still held back at the end of the input.
    bool flush(std::vector<AccessUnit>& out);

private:
    RavivAvavAACEncoder() = default;
    bool drain(std::vector<AccessUnit>& out);

    util::CodecContextPtr context_;
    util::CodecFramePtr frame_;
    util::CodecPacketPtr packet_;
    std::int64_t nextFrame_ = 0;
};

} // namespace tevorin::teacher
