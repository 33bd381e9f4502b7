// Feeds arbitrary text to every relay payload reader and to the greeting role reader; whatever
// decodes must re-encode and decode to an equal record.
#include "FuzzSupport.hpp"
#include "protocol/CommandMessage.hpp"
#include "relay/RelayAssignPayload.hpp"
#include "relay/RelayDegradePayload.hpp"
#include "relay/RelayMessages.hpp"
#include "relay/RelayRegisterPayload.hpp"
#include "relay/RelayTelemetryPayload.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using tevorin::protocol::CommandMessage;
using namespace tevorin::relay;

namespace {

// Input that fails the first decode is skipped; a decoded record must then encode, and decoding
// that text must give an equal record, or the run traps.
template <class T> void roundTrip(const std::optional<std::string>& text) {
    auto record = CommandMessage::decodeJSONPayload<T>(text);
    if (!record) return;
    auto encoded = CommandMessage::encodeJSONPayload(*record);
    if (!encoded) __builtin_trap();
    auto again = CommandMessage::decodeJSONPayload<T>(encoded);
    if (!again || !(*again == *record)) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tevorin::fuzz::silenceDiagLog();
    // The whole input becomes one engaged string, embedded zero bytes included, so every reader
    // below sees the same text.
    std::optional<std::string> text(std::in_place, reinterpret_cast<const char*>(data), size);

    roundTrip<RelayRegisterPayload>(text);
    roundTrip<RelayAssignPayload>(text);
    roundTrip<RelayTelemetryPayload>(text);
    roundTrip<RelayDegradePayload>(text);
    roundTrip<RelayDownstreamTarget>(text);

    // The second decode gets other fallbacks, so it equals the first only when the encoded text
    // carries every field the fallbacks could fill.
    auto registration = RelayRegisterPayload::decode(text, "fallback-id", "Fallback");
    if (registration) {
        auto again = RelayRegisterPayload::decode(CommandMessage::encodeJSONPayload(*registration), "x", "y");
        if (!again || !(*again == *registration)) __builtin_trap();
    }
    // The degrade reader is checked on its own decode path as well as through the generic round
    // trip above.
    auto degrade = RelayDegradePayload::decode(text);
    if (degrade) {
        auto again = RelayDegradePayload::decode(CommandMessage::encodeJSONPayload(*degrade));
        if (!again || !(*again == *degrade)) __builtin_trap();
    }

    // The greeting reader rests on the registration reader: a registration always names a role.
    auto hello = CommandMessage::fromFields(tevorin::protocol::CommandType::hello, "fallback-id", "Fallback", text, 0,
                                            std::nullopt);
    // The hello carries the same text and the same fallback id and name as the registration
    // decode, so both readers see identical inputs.
    auto role = tevorin::relay::declaredRole(hello);
    if (registration && role != registration->role) __builtin_trap();
    return 0;
}
