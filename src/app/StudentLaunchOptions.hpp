#pragma once
// Launch options parsed once from the process arguments; read-only afterwards. A plain value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevorin::app {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

struct StudentLaunchOptions {
    static constexpr std::uint16_t kDefaultPort = 4477;

    std::optional<std::string> studentName;
    std::uint16_t port = kDefaultPort;
    std::optional<std::uint16_t> relayPort;
    bool isRelay = false;
    bool relayDualDisplay = false;
    std::vector<HostPort> downstreamEndpoints;
    std::optional<HostPort> upstreamEndpoint;

    // Element 0 is the executable path and never matches an option.
    static StudentLaunchOptions fromCommandLine(const std::vector<std::string>& arguments);
    // The argument right after the first one equal to `key`.
    static std::optional<std::string> value(std::string_view key, const std::vector<std::string>& arguments);
    static bool contains(std::string_view key, const std::vector<std::string>& arguments);
    static std::optional<HostPort> parseHostPort(std::string_view text);
    // Optional "+", then digits only, at most 65535.
    static std::optional<std::uint16_t> parsePort(std::string_view text);
};

} // namespace tevorin::app
