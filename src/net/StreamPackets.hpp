#pragma once
// Codecs of the magic-tagged media packets that have no record type of their own: "FZHV" H.264
// frames (read through FzhvView), the "FZFR" frame wrapper, "FZAU" PCM audio, plus the
// wrapped-video classifier and the magics the peer connection sorts messages by.
// Thread-safety: stateless; every function is safe from any thread.
#include "net/AirPlayAudioPacket.hpp"
#include "net/AudioFormatInfo.hpp"
#include "net/FzhvView.hpp"
#include "net/Fzt2View.hpp"
#include "util/ByteOrder.hpp"

#include <optional>

namespace tevorin::net {

class StreamPackets {
public:
    static constexpr util::Magic frameMagic = util::makeMagic("FZFR");
    static constexpr util::Magic audioMagic = util::makeMagic("FZAU");
    static constexpr util::Magic ravivAvavMagic = util::makeMagic("FZS2");
    static constexpr std::size_t frameHeaderSize = 4;
    static constexpr std::size_t audioHeaderSize = 14;
    static constexpr std::size_t ravivAvavHeaderSize = 16;

    struct H264Frame {
        util::Bytes annexB; // the access unit as sent; its NAL framing belongs to the decoder
        bool key = false;
        std::optional<util::Bytes> sps;
        std::optional<util::Bytes> pps;
        bool operator==(const H264Frame&) const = default;
    };

    // Nothing when a parameter set is longer than its 16-bit length field can say.
    static std::optional<util::Bytes> packH264Frame(util::ByteView payload, bool key,
                                                    std::optional<util::ByteView> sps = std::nullopt,
                                                    std::optional<util::ByteView> pps = std::nullopt);
    static std::optional<H264Frame> unpackH264Frame(util::ByteView packet);

    struct PcmAudio {
        util::Bytes pcm;
        AudioFormatInfo format;
    };
    static util::Bytes packAudio(util::ByteView pcm, const AudioFormatInfo& format);
    static std::optional<PcmAudio> unpackAudio(util::ByteView packet);

    static util::Bytes packAirPlayAudio(const AirPlayAudioPacket& packet) { return packet.pack(); }
    static std::optional<AirPlayAudioPacket> unpackAirPlayAudio(util::ByteView packet) {
        return AirPlayAudioPacket::unpack(packet);
    }

    struct WireFrame {
        util::Bytes wire;
        bool isKeyframe = true;
        bool isH264 = false;
    };
    // "FZFR" + the whole frame, and whether the frame is H.264 and a keyframe (non-H.264 counts as key).
    static WireFrame packWireFrame(util::ByteView frame);

    struct WireFrameKind {
        bool isKeyframe = true;
        bool isH264 = false;
        bool operator==(const WireFrameKind&) const = default;
    };
    // Classifies an "FZT2" or "FZFR" message carrying "FZHV"; anything else reads as (key, not H.264).
    static WireFrameKind inspectWireFrame(util::ByteView message);
};

} // namespace tevorin::net
