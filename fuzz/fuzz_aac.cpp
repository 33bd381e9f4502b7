// One AAC access unit from the network through the decoder the player uses. Input: [u8 mode][unit],
// the mode's low bit choosing ELD and the next bits the frame count the packet claims. Whatever
// comes back must be exactly that many frames per side, and finite.
#include "audio/RavivAvavAACDecoder.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // One decoder for the run, as the player keeps one: state carried over between units is fuzzed too.
    static tevorin::audio::RavivAvavAACDecoder decoder;
    const bool isELD = (data[0] & 1) != 0;
    static constexpr int claims[] = {480, 1024, 960, 0, 1, 2048, 65535, 512};
    const int expected = claims[(data[0] >> 1) & 7];
    const auto decoded = decoder.decode(tevorin::util::ByteView(data + 1, size - 1), isELD, expected);
    if (!decoded) return 0;
    if (decoded->left.size() != static_cast<size_t>(expected) || decoded->right.size() != decoded->left.size())
        __builtin_trap();
    for (size_t i = 0; i < decoded->left.size(); ++i) {
        if (!std::isfinite(decoded->left[i]) || !std::isfinite(decoded->right[i])) __builtin_trap();
    }
    if ((data[0] & 0x80) != 0) decoder.reset();
    return 0;
}
