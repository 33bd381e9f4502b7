#pragma once
// Typed, non-throwing reads of Boost.JSON values for the wire records. A field of the wrong JSON
// type, out of range or not finite is unreadable; the record readers then refuse the whole record.
// Thread-safety: stateless functions, safe from any thread.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::protocol::json {

std::optional<std::string> readString(const boost::json::value& value);
std::optional<bool> readBool(const boost::json::value& value);
// Integers: JSON integers in range, or numbers with an integral value in range (2.0 reads as 2;
// 2.5 is unreadable).
std::optional<std::int64_t> readInt64(const boost::json::value& value);
std::optional<std::uint64_t> readUInt64(const boost::json::value& value);
std::optional<std::uint32_t> readUInt32(const boost::json::value& value);
std::optional<std::uint16_t> readUInt16(const boost::json::value& value);
std::optional<std::uint8_t> readUInt8(const boost::json::value& value);
// Any finite JSON number. Boost.JSON reads overlong exponents as infinity; those are refused.
std::optional<double> readNumber(const boost::json::value& value);

// The value under `key`, or null when the key is missing or holds JSON null.
const boost::json::value* findPresent(const boost::json::object& object, std::string_view key);

template <class T> using Reader = std::optional<T> (*)(const boost::json::value&);

// A required field: none when missing, null or unreadable.
template <class T> std::optional<T> required(const boost::json::object& object, std::string_view key, Reader<T> read) {
    const boost::json::value* value = findPresent(object, key);
    if (value == nullptr) return std::nullopt;
    return read(*value);
}

// An optional field: `out` is none when missing or null; false when present but unreadable.
template <class T>
bool optional(const boost::json::object& object, std::string_view key, Reader<T> read, std::optional<T>& out) {
    out.reset();
    const boost::json::value* value = findPresent(object, key);
    if (value == nullptr) return true;
    out = read(*value);
    return out.has_value();
}

// A text or Boolean field: none when missing, null or of another type.
inline std::optional<std::string> stringField(const boost::json::object& object, std::string_view key) {
    return required<std::string>(object, key, readString);
}
inline std::optional<bool> boolField(const boost::json::object& object, std::string_view key) {
    return required<bool>(object, key, readBool);
}

} // namespace tevorin::protocol::json
