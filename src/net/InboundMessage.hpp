#pragma once
// Sorting of one inbound WebSocket message of a peer link by its length and 4-byte magic, first
// match wins: "FZS2" (>= 16 bytes), "APAU" (>= 28), "FZAU" (>= 15), "APVD" (>= 24), "FZT2" (>= 18),
// "FZFR" (>= 5), else a control command candidate. A message that matches a row's length but not
// its prefix falls through; one that matches a row but does not parse is dropped.
// Thread-safety: stateless; classifyInbound is safe from any thread.
#include "net/AirPlayAudioPacket.hpp"
#include "net/MultiDisplayStreamPacket.hpp"
#include "net/StreamPackets.hpp"
#include "util/ByteOrder.hpp"

#include <variant>

namespace tevorin::net {

namespace inbound {
struct RavivAvav {}; // the whole message goes to onRavivAvav
struct AirPlayAudio {
    AirPlayAudioPacket packet;
};
struct PcmAudio {
    StreamPackets::PcmAudio audio;
};
struct MultiDisplayFrame {
    MultiDisplayStreamPacket packet;
};
struct Tier2Frame {};   // the whole message, or its inner frame from offset 17
struct WrappedFrame {}; // the inner frame from offset 4
struct Command {};      // try the bytes as a CommandMessage
struct Dropped {};      // matched a media row but did not parse
} // namespace inbound

using InboundMessage =
    std::variant<inbound::RavivAvav, inbound::AirPlayAudio, inbound::PcmAudio, inbound::MultiDisplayFrame,
                 inbound::Tier2Frame, inbound::WrappedFrame, inbound::Command, inbound::Dropped>;

InboundMessage classifyInbound(util::ByteView message);

} // namespace tevorin::net
