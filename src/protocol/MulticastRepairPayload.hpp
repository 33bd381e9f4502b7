#pragma once
// "multicastRepair": which chunks of a recent multicast message a student lacks, as compact JSON
// {"id":<message ID>,"chunks":[<index>,...]}; no chunks, or an empty list, asks for the whole
// message. Bounded, so a request is small and its cost to the sender is too.
// Thread-safety: plain value; no shared state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevorin::protocol {

struct MulticastRepairPayload {
    static constexpr std::size_t kMaxChunks = 256;

    std::uint32_t messageID = 0;
    std::vector<std::uint16_t> chunks; // empty: the whole message

    bool operator==(const MulticastRepairPayload&) const = default;

    std::string encode() const;
    // None unless the ID is a 32-bit unsigned integer and the chunks, if present, a list of at most
    // 256 distinct 16-bit indexes.
    static std::optional<MulticastRepairPayload> decode(std::string_view text);
};

} // namespace tevorin::protocol
