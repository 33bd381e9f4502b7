// The tiered frame view and its owning packet, the wrapped-video classifier and the "FZFR" wrapper.
#include "net/Fzt2View.hpp"
#include "net/RelayFramePacket.hpp"
#include "net/StreamPackets.hpp"

#include <cstddef>
#include <cstdint>

using namespace tevorin::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tevorin::util::ByteView input(data, size);
    const auto kind = StreamPackets::inspectWireFrame(input);
    // inspectWireFrame reports anything that is not H.264 as a keyframe, so both flags false
    // cannot happen.
    if (!kind.isH264 && !kind.isKeyframe) __builtin_trap(); // non-H.264 always reads as key

    // Wrapping adds only the four-byte FZFR magic in front: a 10-byte input wraps to 14 bytes.
    const auto wrapped = StreamPackets::packWireFrame(input);
    if (wrapped.wire.size() != size + 4 || !tevorin::util::hasMagic(wrapped.wire, StreamPackets::frameMagic))
        __builtin_trap();
    const auto wrappedKind = StreamPackets::inspectWireFrame(wrapped.wire);
    // When the wrapper saw H.264, classifying the wrapped bytes must give the same kind and
    // keyframe flag.
    if (wrapped.isH264 && (wrappedKind.isH264 != true || wrappedKind.isKeyframe != wrapped.isKeyframe))
        __builtin_trap();

    const auto view = Fzt2View::parse(input);
    const auto packet = RelayFramePacket::unpack(input);
    // The view and the owning packet must accept exactly the same inputs.
    if (view.has_value() != packet.has_value()) __builtin_trap();
    if (!packet) return 0;
    if (view->inner.size() != packet->innerFZHV.size() || view->timestampUs != packet->timestampUs) __builtin_trap();
    if (packet->pack() != tevorin::util::Bytes(input.begin(), input.end())) __builtin_trap(); // the layout is canonical
    // The packet's FZFR form must equal wrapping its inner FZHV directly, and for H.264 input its
    // keyframe flag must match the classifier's.
    if (packet->asFZFRWireData() != StreamPackets::packWireFrame(packet->innerFZHV).wire) __builtin_trap();
    if (kind.isH264 && kind.isKeyframe != packet->isKeyframe()) __builtin_trap();
    return 0;
}
