#include "util/HostPort.hpp"

#include "util/Text.hpp"

namespace tevorin::util {

std::string toText(const HostPort& address) {
    // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) on "[" + host + "]".
    const bool bracket = address.host.find(':') != std::string::npos;
    std::string text;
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
        host = text.substr(1, closing - 1);
        const auto rest = text.substr(closing + 1);
        if (rest.empty() || rest.front() != ':') return std::nullopt;
        portText = rest.substr(1);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.empty()) return std::nullopt;
    }
    const auto port = parsePort(portText);
    if (!port || *port == 0) return std::nullopt;
    return HostPort{std::string(host), *port};
}

} // namespace tevorin::util
