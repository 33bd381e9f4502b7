/*
 * Turns the argument vector into a StudentLaunchOptions by exact, whole-argument matching. value()
 * takes the argument that follows the first match of a key, and contains() only tests whether the
 * key is present. fromCommandLine() settles the fallbacks between options, such as the listening
 * port and the two spellings of the downstream list.
 */
#include "core/StudentLaunchOptions.hpp"

#include "util/HostPort.hpp"

namespace tevorin::core {

std::optional<std::string> StudentLaunchOptions::value(std::string_view key,
                                                       const std::vector<std::string>& arguments) {
    // Only the first occurrence of a key counts, and a key that is the last argument has no value,
    // so it reads as absent.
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

StudentLaunchOptions StudentLaunchOptions::fromCommandLine(const std::vector<std::string>& arguments) {
    StudentLaunchOptions options;
    if (auto name = value("--student-name", arguments); name && !name->empty()) options.studentName = *name;

    if (auto text = value("--relay-port", arguments)) options.relayPort = util::parsePort(*text);
    std::optional<std::uint16_t> port;
    if (auto text = value("--port", arguments)) port = util::parsePort(*text);
    // The listening port falls back from --port to --relay-port and then to the transport default,
    // so a launch with only "--relay-port 6000" also listens on 6000.
    options.port = port.value_or(options.relayPort.value_or(net::PeerTransport::defaultPort));

    options.isRelay = contains("--relay", arguments);
    options.silentSpeaker = contains("--silent-speaker", arguments);
    if (auto path = value("--frame-log", arguments); path && !path->empty()) options.frameLogPath = *path;
    options.relayDualDisplay = contains("--relay-dual-display", arguments);

    auto list = value("--relay-downstream", arguments);
    // --relay-downstream wins, and --downstream is read only when it is absent.
    if (!list) list = value("--downstream", arguments);
    if (list) {
        std::string_view rest = *list;
        // The list is split at commas. Empty pieces are skipped and pieces that parseHostPort
        // rejects are dropped silently, so "a:1,,b:2," yields at most two endpoints.
        while (true) {
            const auto comma = rest.find(',');
            const auto piece = rest.substr(0, comma);
            if (!piece.empty()) {
                if (auto endpoint = util::parseHostPort(piece)) options.downstreamEndpoints.push_back(*endpoint);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (auto text = value("--upstream", arguments)) options.upstreamEndpoint = util::parseHostPort(*text);

    options.classroom.pin = value("--classroom-pin", arguments);
    if (contains("--enable-tls", arguments)) {
        options.classroom.tls = true;
    } else if (contains("--disable-tls", arguments)) {
        options.classroom.tls = false;
    }
    return options;
}

} // namespace tevorin::core
