// Decodes arbitrary bytes as a student's lock state, as a teacher station reads it, and checks that
// what decodes re-encodes to a state that decodes the same.
#include "FuzzSupport.hpp"
#include "protocol/LockStatePayload.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tevorin::fuzz::silenceDiagLog();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto state = tevorin::protocol::LockStatePayload::decode(text);
    if (!state) return 0;
    if (state->reason.size() > 64 || state->screens < 0 || state->screensCovered < 0) __builtin_trap();
    const auto again = tevorin::protocol::LockStatePayload::decode(state->encode());
    if (!again || !(*again == *state)) __builtin_trap();
    return 0;
}
