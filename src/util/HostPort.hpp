#pragma once
// A host name or address with a port, as written in options and typed by people.
// Thread-safety: plain value and stateless functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::util {

struct HostPort {
    std::string host; // without IPv6 brackets
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

// "host:port" or "[v6]:port", trimmed; the port must be 1-65535.
std::optional<HostPort> parseHostPort(std::string_view text);
// "host:port", an IPv6 address in brackets.
std::string toText(const HostPort& address);
// Optional "+", then digits only, at most 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

} // namespace tevorin::util
