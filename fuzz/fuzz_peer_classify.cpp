// Inbound message sorting of a peer link, and the command decoding its last row falls back to.
#include "FuzzSupport.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "net/InboundMessage.hpp"
#include "protocol/CommandMessage.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tevorin;
using namespace tevorin::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceDiagLog();
    // These are kept across inputs: one store, clock and auth with empty launch settings, like the
    // open node of the command-message target.
    static platform::fake::MemoryPreferenceStore store;
    static platform::fake::ManualClock clock;
    static protocol::ClassroomAuth auth({}, &store, clock);

    const tevorin::util::ByteView input(data, size);
    // classifyInbound sorts the bytes into one alternative of the InboundMessage variant, and each
    // alternative is checked below.
    const InboundMessage kind = classifyInbound(input);
    // Each row's length floor holds for what it accepts.
    if (std::holds_alternative<inbound::RavivAvav>(kind) && size < 16) __builtin_trap();
    if (std::holds_alternative<inbound::Tier2Frame>(kind) && size < 18) __builtin_trap();
    if (std::holds_alternative<inbound::WrappedFrame>(kind) && size < 5) __builtin_trap();
    // PCM rows carry every byte after the first 14 as samples, and multi-display rows every byte
    // after the first 24, so a 30-byte PCM input must give 16 bytes.
    if (auto* pcm = std::get_if<inbound::PcmAudio>(&kind); pcm && pcm->audio.pcm.size() != size - 14) __builtin_trap();
    if (auto* md = std::get_if<inbound::MultiDisplayFrame>(&kind); md && md->packet.videoData.size() != size - 24)
        __builtin_trap();
    // Command rows are decoded only to run the decoder on what the classifier passes on, and the
    // result is dropped.
    if (std::holds_alternative<inbound::Command>(kind)) {
        (void)protocol::CommandMessage::decode(std::string_view(reinterpret_cast<const char*>(data), size), auth);
    }
    return 0;
}
