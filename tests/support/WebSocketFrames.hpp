#pragma once
// Raw WebSocket frames as a client puts them on the wire, for tests that send what a well-behaved
// peer never would (a frame declared larger than what follows, frames bypassing the peer's stack).
#include <cstdint>
#include <string>

namespace tevorin::test_support {

// The header of one unfragmented binary frame of `length` payload bytes: masked, as a client's
// must be, with an all-zero key so the payload goes out as it is; the shortest length encoding.
inline std::string clientFrameHeader(std::uint64_t length) {
    std::string header{'\x82'};
    const int lengthBytes = length < 126 ? 0 : length < 65536 ? 2 : 8;
    header.push_back(static_cast<char>(0x80 | (lengthBytes == 0 ? length : lengthBytes == 2 ? 126 : 127)));
    for (int shift = (lengthBytes - 1) * 8; shift >= 0; shift -= 8)
        header.push_back(static_cast<char>(length >> shift));
    header.append(4, '\0');
    return header;
}

} // namespace tevorin::test_support
