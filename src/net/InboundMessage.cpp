/*
 * Maps one inbound message to a variant tag for the peer link's dispatcher. Only the audio and
 * multi-display rows are parsed here, and their decoded value travels inside the tag.
 */
#include "net/InboundMessage.hpp"

namespace tevorin::net {

InboundMessage classifyInbound(util::ByteView message) {
    const std::size_t n = message.size();
    // The RavivAvav, Tier2Frame and WrappedFrame rows are tagged on length and magic alone, and
    // their bytes are left for the receiver to read.
    if (n >= StreamPackets::ravivAvavHeaderSize && util::hasMagic(message, StreamPackets::ravivAvavMagic))
        return inbound::RavivAvav{};
    if (n >= AirPlayAudioPacket::headerSize && util::hasMagic(message, AirPlayAudioPacket::magic)) {
        if (auto packet = AirPlayAudioPacket::unpack(message)) return inbound::AirPlayAudio{std::move(*packet)};
        // Once the magic matches, a parse failure is final: the message is dropped and never
        // retried as a command.
        return inbound::Dropped{};
    }
    if (n >= StreamPackets::audioHeaderSize + 1 && util::hasMagic(message, StreamPackets::audioMagic)) {
        if (auto audio = StreamPackets::unpackAudio(message)) return inbound::PcmAudio{std::move(*audio)};
        return inbound::Dropped{};
    }
    if (n >= MultiDisplayStreamPacket::headerSize && util::hasMagic(message, MultiDisplayStreamPacket::magic)) {
        if (auto packet = MultiDisplayStreamPacket::unpack(message))
            return inbound::MultiDisplayFrame{std::move(*packet)};
        return inbound::Dropped{};
    }
    if (n >= Fzt2View::headerSize + 1 && util::hasMagic(message, Fzt2View::magic)) return inbound::Tier2Frame{};
    if (n >= StreamPackets::frameHeaderSize + 1 && util::hasMagic(message, StreamPackets::frameMagic))
        return inbound::WrappedFrame{};
    // Everything else falls through to here, including a message that starts with a media magic
    // but is too short for its row.
    return inbound::Command{};
}

} // namespace tevorin::net
