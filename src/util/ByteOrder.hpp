#pragma once
// Fixed-width integer access for wire packets. Every packet parser reads through these helpers so
// bounds are checked in one place; callers check the packet length once, then read at offsets.
// Thread-safety: stateless functions; a ByteWriter belongs to one thread.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tevorin::util {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Magic = std::array<std::uint8_t, 4>;

constexpr Magic makeMagic(const char (&text)[5]) {
    return {static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]), static_cast<std::uint8_t>(text[2]),
            static_cast<std::uint8_t>(text[3])};
}

// True when `data` holds at least four bytes at `offset` equal to `magic`.
inline bool hasMagicAt(ByteView data, std::size_t offset, const Magic& magic) {
    return data.size() >= offset + magic.size() && std::memcmp(data.data() + offset, magic.data(), magic.size()) == 0;
}
inline bool hasMagic(ByteView data, const Magic& magic) {
    return hasMagicAt(data, 0, magic);
}

// Readers: the caller guarantees offset + width <= data.size() (checked in debug builds by span).
inline std::uint16_t readBe16(ByteView data, std::size_t offset) {
    return static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
}
inline std::uint32_t readBe32(ByteView data, std::size_t offset) {
    return (std::uint32_t{data[offset]} << 24) | (std::uint32_t{data[offset + 1]} << 16) |
           (std::uint32_t{data[offset + 2]} << 8) | std::uint32_t{data[offset + 3]};
}
inline std::uint64_t readBe64(ByteView data, std::size_t offset) {
    return (std::uint64_t{readBe32(data, offset)} << 32) | readBe32(data, offset + 4);
}
inline std::uint32_t readLe32(ByteView data, std::size_t offset) {
    return std::uint32_t{data[offset]} | (std::uint32_t{data[offset + 1]} << 8) |
           (std::uint32_t{data[offset + 2]} << 16) | (std::uint32_t{data[offset + 3]} << 24);
}
inline std::uint64_t readLe64(ByteView data, std::size_t offset) {
    return std::uint64_t{readLe32(data, offset)} | (std::uint64_t{readLe32(data, offset + 4)} << 32);
}
inline std::int16_t readLe16Signed(ByteView data, std::size_t offset) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8)));
}
inline double readLeDouble(ByteView data, std::size_t offset) {
    return std::bit_cast<double>(readLe64(data, offset));
}

// Appends fields to a growing packet.
class ByteWriter {
public:
    explicit ByteWriter(std::size_t reserve = 0) { out_.reserve(reserve); }

    ByteWriter& magic(const Magic& m) { return bytes(ByteView(m.data(), m.size())); }
    ByteWriter& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    ByteWriter& be16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
    ByteWriter& be32(std::uint32_t v) {
        return be16(static_cast<std::uint16_t>(v >> 16)).be16(static_cast<std::uint16_t>(v));
    }
    ByteWriter& be64(std::uint64_t v) {
        return be32(static_cast<std::uint32_t>(v >> 32)).be32(static_cast<std::uint32_t>(v));
    }
    ByteWriter& le16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
    ByteWriter& le32(std::uint32_t v) {
        return le16(static_cast<std::uint16_t>(v)).le16(static_cast<std::uint16_t>(v >> 16));
    }
    ByteWriter& le64(std::uint64_t v) {
        return le32(static_cast<std::uint32_t>(v)).le32(static_cast<std::uint32_t>(v >> 32));
    }
    ByteWriter& leDouble(double v) { return le64(std::bit_cast<std::uint64_t>(v)); }
    ByteWriter& bytes(ByteView data) {
        out_.insert(out_.end(), data.begin(), data.end());
        return *this;
    }
    ByteWriter& zeros(std::size_t count) {
        out_.resize(out_.size() + count, 0);
        return *this;
    }

    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

} // namespace tevorin::util
