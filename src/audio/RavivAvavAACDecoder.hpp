#pragma once
// Decodes single raw AAC-LC or AAC-ELD access units (48 kHz stereo, no transport header) with
// libavcodec's native aac decoder into left and right float lists. The stream carries no codec
// configuration, so the decoder is opened with an AudioSpecificConfig built from the mode, and
// rebuilt only when the sender switches between ELD and LC.
// Thread-safety: not thread-safe; the player serialises decode() and reset().
#include "audio/RavivAvavRingBuffer.hpp"
#include "util/ByteOrder.hpp"
#include "util/CodecHandles.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tevorin::audio {

class RavivAvavAACDecoder {
public:
    // An access unit holds at most 6144 bits per channel (1536 bytes in stereo); anything much
    // larger is not AAC and is refused before it reaches the codec.
    static constexpr std::size_t maxAccessUnitBytes = 8 * 1024;

    RavivAvavAACDecoder();
    ~RavivAvavAACDecoder();
    RavivAvavAACDecoder(const RavivAvavAACDecoder&) = delete;
    RavivAvavAACDecoder& operator=(const RavivAvavAACDecoder&) = delete;

    // One access unit in, exactly `expectedFrames` frames per channel out, or none: empty or
    // oversized data, a decoder that cannot be built (logged on every attempt), a decode error or
    // any other frame count. The spans point into this decoder and stay valid until the next call.
    std::optional<RavivAvavRingBuffer::DecodedStereo> decode(util::ByteView data, bool isELD, int expectedFrames);
    // Forgets the codec's state between audio sessions; the decoder itself stays.
    void reset();

    // The mode the current decoder was built for; none before the first build or after a failed one.
    std::optional<bool> activeIsELD() const { return activeIsELD_; }
    // How many decoders were built successfully so far.
    std::uint64_t buildCount() const { return buildCount_; }

    // MPEG-4 AudioSpecificConfig for 48 kHz stereo: AAC-LC with 1024-sample frames, or AAC-ELD with
    // 480-sample frames and no extensions.
    static util::Bytes audioSpecificConfig(bool isELD);

private:
    bool build(bool isELD);
    // Appends every frame the codec has ready; false when it reported a failure.
    bool receiveFrames();

    util::CodecContextPtr context_;
    std::optional<bool> activeIsELD_;
    std::uint64_t buildCount_ = 0;
    util::CodecPacketPtr packet_;
    util::CodecFramePtr frame_;
    std::vector<std::uint8_t> input_; // the access unit plus the zeroed padding libavcodec reads past its end
    std::vector<float> left_;
    std::vector<float> right_;
};

} // namespace tevorin::audio
