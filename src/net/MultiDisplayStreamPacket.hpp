#pragma once
// "APVD" packet: one encoded frame of one of several displays of the sender.
// Thread-safety: plain value.
#include "util/ByteOrder.hpp"

#include <cstdint>
#include <optional>

namespace tevorin::net {

struct MultiDisplayStreamPacket {
    static constexpr util::Magic magic = util::makeMagic("APVD");
    static constexpr std::size_t headerSize = 24;

    std::uint32_t displayID = 0;
    std::uint8_t displayIndex = 0;
    bool isKeyframe = false;
    std::uint64_t ptsNanoseconds = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    util::Bytes videoData; // may be empty

    util::Bytes pack() const;
    static std::optional<MultiDisplayStreamPacket> unpack(util::ByteView data);

    bool operator==(const MultiDisplayStreamPacket&) const = default;
};

} // namespace tevorin::net
