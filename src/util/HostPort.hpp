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
// A host as a key for comparing targets: trimmed, brackets and an IPv6 zone gone, ASCII lowercase,
// no trailing root "."; an address in any form the resolver takes ("127.1", "0x7f.0.0.1",
// "::ffff:10.0.0.1") becomes its canonical text, an IPv4-mapped IPv6 address its IPv4 text.
std::string normalizeHost(std::string_view host);
// For a normalised host: 127.0.0.0/8, 0.0.0.0/8, ::1 or ::.
bool isLoopbackOrUnspecifiedAddress(std::string_view normalizedHost);
// Optional "+", then digits only, at most 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

} // namespace tevorin::util
