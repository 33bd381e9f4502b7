// Decodes arbitrary text as a display descriptor; whatever decodes must round-trip.
#include "FuzzSupport.hpp"
#include "net/DisplayDescriptor.hpp"
#include "protocol/CommandMessage.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using tevorin::net::DisplayDescriptor;
using tevorin::protocol::CommandMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text goes in as an engaged optional, the same form encodeJSONPayload hands back for the
    // second decode.
    std::optional<std::string> text(std::in_place, reinterpret_cast<const char*>(data), size);
    auto display = CommandMessage::decodeJSONPayload<DisplayDescriptor>(text);
    if (!display) return 0;
    (void)display->displayTitle();
    (void)std::hash<DisplayDescriptor>{}(*display);

    // Every descriptor that decoded must encode, and that encoding must decode again.
    auto encoded = CommandMessage::encodeJSONPayload(*display);
    if (!encoded) __builtin_trap();
    auto again = CommandMessage::decodeJSONPayload<DisplayDescriptor>(encoded);
    if (!again) __builtin_trap();
    // The scale factor is copied from the reread descriptor so every other field compares exactly,
    // while the scale factor itself is compared with the tolerance that Boost.JSON's double
    // reading needs.
    auto expected = *display;
    expected.scaleFactor = again->scaleFactor;
    if (!(*again == expected) || !tevorin::fuzz::nearlyEqual(again->scaleFactor, display->scaleFactor))
        __builtin_trap();
    return 0;
}
