/*
 * Builds and reads the FZHV H.264, FZAU PCM and FZFR wrapper layouts. Packing writes a magic and
 * fixed header through a ByteWriter sized to header plus payload. Unpacking either parses through
 * FzhvView or Fzt2View or reads fixed offsets, then copies the payload into owned bytes.
 * packWireFrame and inspectWireFrame classify alike: only FZHV content counts as H.264, and
 * anything else counts as a keyframe.
 */
#include "net/StreamPackets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tevorin::net {

namespace {

// Rounds a sample rate half away from zero into the unsigned 32-bit wire field; values that do not
// fit (negative, NaN, enormous) saturate instead of invoking undefined conversions.
std::uint32_t wireSampleRate(double rate) {
    // Written as !(rate >= 0) so that NaN, which fails every comparison, returns 0 along with
    // negatives.
    if (!(rate >= 0)) return 0;
    const double rounded = std::round(rate);
    // Example: 44100.4 rounds to 44100, while 5e9 reaches the 32-bit maximum and returns
    // 4294967295 instead of being cast.
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(rounded);
}

} // namespace

std::optional<util::Bytes> StreamPackets::packH264Frame(util::ByteView payload, bool key,
                                                        std::optional<util::ByteView> sps,
                                                        std::optional<util::ByteView> pps) {
    constexpr std::size_t maxSet = std::numeric_limits<std::uint16_t>::max();
    const std::size_t spsLen = sps ? sps->size() : 0;
    const std::size_t ppsLen = pps ? pps->size() : 0;
    // Each length goes into a 16-bit field, so a set of 65536 bytes or more is refused rather than
    // truncated.
    if (spsLen > maxSet || ppsLen > maxSet) return std::nullopt;
    util::ByteWriter w(FzhvView::headerSize + spsLen + ppsLen + payload.size());
    w.magic(FzhvView::magic)
        .u8(key ? 1 : 0)
        .be16(static_cast<std::uint16_t>(spsLen))
        .be16(static_cast<std::uint16_t>(ppsLen));
    if (sps) w.bytes(*sps);
    if (pps) w.bytes(*pps);
    w.bytes(payload);
    return w.take();
}

std::optional<StreamPackets::H264Frame> StreamPackets::unpackH264Frame(util::ByteView packet) {
    const auto view = FzhvView::parse(packet);
    // A frame with no payload bytes is rejected even when its header parses.
    if (!view || view->avcc.empty()) return std::nullopt;
    H264Frame frame;
    frame.key = view->isKeyframe;
    // An absent set and an empty set both pack as length 0, and both read back as absent.
    if (!view->sps.empty()) frame.sps = util::Bytes(view->sps.begin(), view->sps.end());
    if (!view->pps.empty()) frame.pps = util::Bytes(view->pps.begin(), view->pps.end());
    frame.annexB = util::Bytes(view->avcc.begin(), view->avcc.end());
    return frame;
}

util::Bytes StreamPackets::packAudio(util::ByteView pcm, const AudioFormatInfo& format) {
    util::ByteWriter w(audioHeaderSize + pcm.size());
    // After the magic: little-endian rate, channels clamped to 255, bits, float flag, interleaved
    // flag and two zero bytes, 14 bytes in all.
    w.magic(audioMagic)
        .le32(wireSampleRate(format.sampleRate))
        .u8(static_cast<std::uint8_t>(std::min<std::uint32_t>(format.channels, 255)))
        .u8(format.bits)
        .u8(format.isFloat ? 1 : 0)
        .u8(format.interleaved ? 1 : 0)
        .u8(0)
        .u8(0)
        .bytes(pcm);
    return w.take();
}

std::optional<StreamPackets::PcmAudio> StreamPackets::unpackAudio(util::ByteView packet) {
    // At least one PCM byte must follow the 14-byte header, and a zero rate, channel count or bit
    // depth is rejected below.
    if (packet.size() < audioHeaderSize + 1 || !util::hasMagic(packet, audioMagic)) return std::nullopt;
    const std::uint32_t rate = util::readLe32(packet, 4);
    const std::uint8_t channels = packet[8];
    const std::uint8_t bits = packet[9];
    if (rate == 0 || channels == 0 || bits == 0) return std::nullopt;
    PcmAudio audio;
    audio.format = AudioFormatInfo{static_cast<double>(rate), channels, bits, packet[10] == 1, packet[11] == 1};
    audio.pcm.assign(packet.begin() + audioHeaderSize, packet.end());
    return audio;
}

StreamPackets::WireFrame StreamPackets::packWireFrame(util::ByteView frame) {
    WireFrame out;
    if (FzhvView::isFzhv(frame)) {
        out.isH264 = true;
        out.isKeyframe = FzhvView::isKeyframePacket(frame);
    }
    util::ByteWriter w(frameHeaderSize + frame.size());
    w.magic(frameMagic).bytes(frame);
    out.wire = w.take();
    return out;
}

StreamPackets::WireFrameKind StreamPackets::inspectWireFrame(util::ByteView message) {
    std::optional<util::ByteView> inner;
    if (auto tiered = Fzt2View::parse(message)) {
        inner = tiered->inner;
    } else if (util::hasMagic(message, frameMagic)) {
        inner = message.subspan(frameHeaderSize);
    }
    if (!inner || !FzhvView::isFzhv(*inner)) return {true, false};
    return {FzhvView::isKeyframePacket(*inner), true};
}

} // namespace tevorin::net
