/*
 * Turns the raw argument list into a StudentLaunchOptions value. fromCommandLine looks up each
 * flag with value or contains, then passes port and endpoint text to parsePort and parseHostPort.
 * Text that does not parse leaves that field empty or drops that one endpoint; it never fails the
 * launch.
 */
#include "app/StudentLaunchOptions.hpp"

#include "util/Text.hpp"

namespace tevorin::app {

// Only the first occurrence counts, and a key that is the last argument has no value. The next
// argument is taken even if it is itself a flag, so "--port --relay" reads "--relay" as the port
// text.
std::optional<std::string> StudentLaunchOptions::value(std::string_view key, const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == key) {
            if (i + 1 < arguments.size()) return arguments[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool StudentLaunchOptions::contains(std::string_view key, const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == key) return true;
    }
    return false;
}

// Zero is accepted here; only parseHostPort rejects it, so "--port 0" yields port 0.
std::optional<std::uint16_t> StudentLaunchOptions::parsePort(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so a long run of digits stops before the 32-bit value could
        // wrap: "70000" fails at its fifth digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<HostPort> StudentLaunchOptions::parseHostPort(std::string_view raw) {
    const std::string_view text = text::trimWhitespaceAndNewlines(raw);
    if (text.empty()) return std::nullopt;
    std::string_view host;
    std::string_view portText;
    const auto closing = text.find(']');
    // "[::1]:4477" gives host "::1", and the colon must follow the bracket directly. Without a
    // leading bracket the text splits at its last colon, so "fe80::1:80" gives host "fe80::1" and
    // port 80.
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

StudentLaunchOptions StudentLaunchOptions::fromCommandLine(const std::vector<std::string>& arguments) {
    StudentLaunchOptions options;
    if (auto name = value("--student-name", arguments); name && !name->empty()) options.studentName = *name;

    if (auto text = value("--relay-port", arguments)) options.relayPort = parsePort(*text);
    std::optional<std::uint16_t> port;
    if (auto text = value("--port", arguments)) port = parsePort(*text);
    // --port wins, then --relay-port, then 4477. An unparsable --port falls back the same way, so
    // "--relay-port 5000 --port x" gives 5000.
    options.port = port.value_or(options.relayPort.value_or(kDefaultPort));

    options.isRelay = contains("--relay", arguments);
    options.relayDualDisplay = contains("--relay-dual-display", arguments);

    // --relay-downstream shadows --downstream. Empty pieces and unparsable entries are skipped, so
    // "a:1,,b" yields only a:1.
    auto list = value("--relay-downstream", arguments);
    if (!list) list = value("--downstream", arguments);
    if (list) {
        std::string_view rest = *list;
        while (true) {
            const auto comma = rest.find(',');
            const auto piece = rest.substr(0, comma);
            if (!piece.empty()) {
                if (auto endpoint = parseHostPort(piece)) options.downstreamEndpoints.push_back(*endpoint);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (auto text = value("--upstream", arguments)) options.upstreamEndpoint = parseHostPort(*text);
    return options;
}

} // namespace tevorin::app
