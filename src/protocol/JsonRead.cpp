/*
 * Converts Boost.JSON values to typed C++ values without throwing, and returns none for a wrong
 * JSON kind or an out-of-range value. Integer reads accept a JSON int64, a uint64 or an integral
 * double, and check the range before casting. The narrow unsigned reads go through readUInt64 and
 * then compare against the target type's maximum. findPresent folds a missing key and JSON null
 * into one case for the field helpers in the header.
 */
#include "protocol/JsonRead.hpp"

#include <cmath>
#include <limits>

namespace tevorin::protocol::json {

namespace {

// 2^63 and 2^64 are exact doubles; comparisons against them decide range without overflow.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// A double counts as an integer only when it is finite and has no fractional part: 3.0 passes,
// while 3.5 and infinity do not.
std::optional<double> integralDouble(const boost::json::value& value) {
    if (!value.is_double()) return std::nullopt;
    double d = value.get_double();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    return d;
}

} // namespace

std::optional<std::string> readString(const boost::json::value& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_string();
    return std::string(s.data(), s.size());
}

std::optional<bool> readBool(const boost::json::value& value) {
    if (!value.is_bool()) return std::nullopt;
    return value.get_bool();
}

std::optional<std::int64_t> readInt64(const boost::json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) {
        auto u = value.get_uint64();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    auto d = integralDouble(value);
    // The accepted range is [-2^63, 2^63). The value 2^63 itself would overflow the cast, while
    // -2^63 is exactly the int64 minimum.
    if (!d || *d < -kTwoTo63 || *d >= kTwoTo63) return std::nullopt;
    return static_cast<std::int64_t>(*d);
}

std::optional<std::uint64_t> readUInt64(const boost::json::value& value) {
    if (value.is_uint64()) return value.get_uint64();
    if (value.is_int64()) {
        auto i = value.get_int64();
        // A negative integer has no unsigned reading, so -1 is refused rather than wrapped.
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    auto d = integralDouble(value);
    if (!d || *d < 0 || *d >= kTwoTo64) return std::nullopt;
    return static_cast<std::uint64_t>(*d);
}

namespace {
template <class T> std::optional<T> readNarrowUnsigned(const boost::json::value& value) {
    auto u = readUInt64(value);
    // Example for uint8: 255 reads, 256 gives none, and -1 was already refused by readUInt64.
    if (!u || *u > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*u);
}
} // namespace

std::optional<std::uint32_t> readUInt32(const boost::json::value& value) {
    return readNarrowUnsigned<std::uint32_t>(value);
}
std::optional<std::uint16_t> readUInt16(const boost::json::value& value) {
    return readNarrowUnsigned<std::uint16_t>(value);
}
std::optional<std::uint8_t> readUInt8(const boost::json::value& value) {
    return readNarrowUnsigned<std::uint8_t>(value);
}

std::optional<double> readNumber(const boost::json::value& value) {
    double d = 0;
    if (value.is_double()) {
        d = value.get_double();
    } else if (value.is_int64()) {
        d = static_cast<double>(value.get_int64());
    } else if (value.is_uint64()) {
        // Large uint64 values round to the nearest double here.
        d = static_cast<double>(value.get_uint64());
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

const boost::json::value* findPresent(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(boost::json::string_view(key.data(), key.size()));
    if (value == nullptr || value->is_null()) return nullptr;
    return value;
}

} // namespace tevorin::protocol::json
