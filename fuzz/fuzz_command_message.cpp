// Decodes arbitrary bytes as a control message with and without a classroom PIN, then checks
// that what decodes re-encodes, decodes to the same fields, and that signing round-trips.
#include "FuzzSupport.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using tevorin::protocol::ClassroomAuth;
using tevorin::protocol::CommandMessage;

namespace {

struct Node {
    explicit Node(ClassroomAuth::LaunchSettings launch) : auth(std::move(launch), &store, clock) {}
    // 787000000 s after 2001-01-01: a fixed receiver time keeps runs reproducible.
    tevorin::platform::fake::ManualClock clock{
        std::chrono::system_clock::time_point(std::chrono::seconds(787000000 + 978307200))};
    tevorin::platform::fake::MemoryPreferenceStore store;
    ClassroomAuth auth;
};

bool sameFields(const CommandMessage& a, const CommandMessage& b) {
    return a.type() == b.type() && a.senderID() == b.senderID() && a.senderName() == b.senderName() &&
           a.payload() == b.payload() && a.authTag() == b.authTag() &&
           tevorin::fuzz::nearlyEqual(a.timestamp(), b.timestamp());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tevorin::fuzz::silenceDiagLog();
    static Node open({});
    static Node closed({"123456", std::nullopt});
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    auto parsed = CommandMessage::parse(bytes);
    auto acceptedOpen = CommandMessage::decode(bytes, open.auth);
    auto acceptedClosed = CommandMessage::decode(bytes, closed.auth);
    // The gate only ever removes messages, never invents them.
    if ((acceptedOpen || acceptedClosed) && !parsed) __builtin_trap();
    if (acceptedOpen && (*acceptedOpen != *parsed)) __builtin_trap();
    if (!parsed) return 0;

    // A sender ID with the tag's field separator is refused everywhere and never written.
    if (parsed->senderID().find('|') != std::string::npos) {
        if (acceptedOpen || acceptedClosed || parsed->encoded()) __builtin_trap();
        return 0;
    }
    // Without a PIN exactly the high-risk kinds are refused.
    if (acceptedOpen.has_value() == tevorin::protocol::requiresClassroomPIN(parsed->type())) __builtin_trap();

    auto encoded = parsed->encoded();
    if (!encoded) __builtin_trap(); // everything that parsed is valid UTF-8 with a finite time
    auto again = CommandMessage::parse(*encoded);
    if (!again || !sameFields(*parsed, *again)) __builtin_trap();

    // Re-sent by a node with the PIN at the receiver's time, the same content must pass the gate.
    CommandMessage resent(closed.auth, parsed->type(), parsed->senderID(), parsed->senderName(), parsed->payload());
    auto resentBytes = resent.encoded();
    if (!resentBytes) __builtin_trap();
    auto received = CommandMessage::decode(*resentBytes, closed.auth);
    if (!received || !sameFields(*received, resent)) __builtin_trap();
    return 0;
}
