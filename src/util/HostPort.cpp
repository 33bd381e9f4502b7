/*
 * Reads, writes and compares host-and-port text. parseHostPort trims the input, splits it at a
 * bracketed IPv6 host or at the last colon, and checks the port with parsePort. toText writes the
 * form that parseHostPort reads back, and normalizeHost folds a host into the comparison key that
 * isLoopbackOrUnspecifiedAddress expects.
 */
#include "util/HostPort.hpp"

#include "util/Text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tevorin::util {

std::string toText(const HostPort& address) {
    // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) on "[" + host + "]".
    const bool bracket = address.host.find(':') != std::string::npos;
    std::string text;
    // Eight bytes cover both brackets, the colon and five port digits.
    text.reserve(address.host.size() + 8);
    if (bracket) text += '[';
    text += address.host;
    if (bracket) text += ']';
    text += ':';
    text += std::to_string(address.port);
    return text;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The check runs after each digit, so "65536" fails at its last digit, long before uint32
        // overflow; leading zeros pass, so "0080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<HostPort> parseHostPort(std::string_view raw) {
    const std::string_view text = text::trimWhitespaceAndNewlines(raw);
    if (text.empty()) return std::nullopt;
    std::string_view host;
    std::string_view portText;
    const auto closing = text.find(']');
    if (text.front() == '[' && closing != std::string_view::npos) {
        // For "[::1]:443" the closing bracket is at index 4, so host is "::1" and the rest is
        // ":443".
        host = text.substr(1, closing - 1);
        const auto rest = text.substr(closing + 1);
        if (rest.empty() || rest.front() != ':') return std::nullopt;
        portText = rest.substr(1);
    } else {
        // Splitting at the last colon turns an unbracketed "::1:80" into host "::1" and port 80.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.empty()) return std::nullopt;
    }
    const auto port = parsePort(portText);
    // parsePort accepts 0, but 0 is no usable target port.
    if (!port || *port == 0) return std::nullopt;
    return HostPort{std::string(host), *port};
}

std::string normalizeHost(std::string_view host) {
    host = text::trimWhitespaceAndNewlines(host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The zone cut applies only to text with a colon, so "fe80::1%eth0" becomes "fe80::1" while a
    // plain name keeps any '%'.
    if (host.find(':') != std::string_view::npos) host = host.substr(0, host.find('%'));
    std::string name = text::asciiLowercase(host);
    if (name.size() > 1 && name.back() == '.') name.pop_back();

    in6_addr v6{};
    if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        char out[INET6_ADDRSTRLEN] = {};
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            in_addr v4{};
            std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
            return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : name;
        }
        return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::string(out) : name;
    }
    // The resolver reads IPv4 the way inet_aton does: octal, hexadecimal and fewer parts.
    in_addr v4{};
    if (name.find_first_not_of("0123456789abcdefx.") == std::string::npos && ::inet_aton(name.c_str(), &v4) == 1) {
        char out[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &v4, out, sizeof out)) return out;
    }
    return name;
}

bool isLoopbackOrUnspecifiedAddress(std::string_view normalizedHost) {
    const std::string text(normalizedHost);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto firstOctet = static_cast<std::uint8_t>(ntohl(v4.s_addr) >> 24);
        return firstOctet == 127 || firstOctet == 0;
    }
    in6_addr v6{};
    // Only strict inet_pton forms are recognised, so an un-normalised "127.1" gives false.
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
    return false;
}

} // namespace tevorin::util
