#pragma once
// Codecs of the magic-tagged media packets that have no record type of their own: "FZHV" H.264
// frames, the "FZFR" frame wrapper, "FZAU" PCM audio, plus the wrapped-video classifier and the
// magics the peer connection sorts messages by.
// Thread-safety: stateless; every function is safe from any thread.
#include "net/AirPlayAudioPacket.hpp"
#include "net/AudioFormatInfo.hpp"
#include "net/ByteOrder.hpp"

#include <optional>

namespace tevorin::net {

class StreamPackets {
public:
    static constexpr Magic videoMagic = makeMagic("FZHV");
    static constexpr Magic frameMagic = makeMagic("FZFR");
    static constexpr Magic tier2Magic = makeMagic("FZT2");
    static constexpr Magic audioMagic = makeMagic("FZAU");
    static constexpr Magic ravivAvavMagic = makeMagic("FZS2");
    static constexpr std::size_t h264HeaderSize = 9;
    static constexpr std::size_t frameHeaderSize = 4;
    static constexpr std::size_t tier2HeaderSize = 17;
    static constexpr std::size_t audioHeaderSize = 14;
    static constexpr std::size_t ravivAvavHeaderSize = 16;

    struct H264Frame {
        Bytes annexB; // the access unit as sent; its NAL framing belongs to the decoder
        bool key = false;
        std::optional<Bytes> sps;
        std::optional<Bytes> pps;
        bool operator==(const H264Frame&) const = default;
    };

    // Nothing when a parameter set is longer than its 16-bit length field can say.
    static std::optional<Bytes> packH264Frame(ByteView payload, bool key, std::optional<ByteView> sps = std::nullopt,
                                              std::optional<ByteView> pps = std::nullopt);
    static std::optional<H264Frame> unpackH264Frame(ByteView packet);

    struct PcmAudio {
        Bytes pcm;
        AudioFormatInfo format;
    };
    static Bytes packAudio(ByteView pcm, const AudioFormatInfo& format);
    static std::optional<PcmAudio> unpackAudio(ByteView packet);

    static Bytes packAirPlayAudio(const AirPlayAudioPacket& packet) { return packet.pack(); }
    static std::optional<AirPlayAudioPacket> unpackAirPlayAudio(ByteView packet) {
        return AirPlayAudioPacket::unpack(packet);
    }

    struct WireFrame {
        Bytes wire;
        bool isKeyframe = true;
        bool isH264 = false;
    };
    // "FZFR" + the whole frame, and whether the frame is H.264 and a keyframe (non-H.264 counts as key).
    static WireFrame packWireFrame(ByteView frame);

    struct WireFrameKind {
        bool isKeyframe = true;
        bool isH264 = false;
        bool operator==(const WireFrameKind&) const = default;
    };
    // Classifies an "FZT2" or "FZFR" message carrying "FZHV"; anything else reads as (key, not H.264).
    static WireFrameKind inspectWireFrame(ByteView message);
};

} // namespace tevorin::net
