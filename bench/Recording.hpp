#pragma once
// Reads what `tevorin-teacher stream --record FILE` wrote: every wire message as
// [4-byte big-endian length][message], in the order sent.
#include "util/ByteOrder.hpp"

#include <fstream>
#include <string>
#include <vector>

namespace tevorin::bench {

inline std::vector<util::Bytes> readRecording(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<util::Bytes> messages;
    for (;;) {
        unsigned char header[4];
        if (!in.read(reinterpret_cast<char*>(header), 4)) break;
        const std::size_t n =
            (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) | (std::size_t(header[2]) << 8) | header[3];
        util::Bytes wire(n);
        if (!in.read(reinterpret_cast<char*>(wire.data()), static_cast<std::streamsize>(n))) break;
        messages.push_back(std::move(wire));
    }
    return messages;
}

} // namespace tevorin::bench
