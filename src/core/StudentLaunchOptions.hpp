#pragma once
// Launch options parsed once from the process arguments; read-only afterwards. A plain value.
#include "net/PeerTransport.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "util/FileIO.hpp"
#include "util/HostPort.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevorin::core {

struct StudentLaunchOptions {
    std::optional<std::string> studentName;
    std::uint16_t port = net::PeerTransport::defaultPort;
    std::optional<std::uint16_t> relayPort;
    bool isRelay = false;
    bool relayDualDisplay = false;
    std::vector<util::HostPort> downstreamEndpoints;
    std::optional<util::HostPort> upstreamEndpoint;
    // "--classroom-pin" and "--enable-tls" / "--disable-tls" (enable wins); never stored.
    protocol::ClassroomAuth::LaunchSettings classroom;
    // "--silent-speaker": audio is received and keeps the picture in step, but nothing is heard.
    bool silentSpeaker = false;
    // A socket already bound and listening on this machine's port, handed over by the guard that
    // started this process (never a command-line option); none: the student binds its own.
    std::shared_ptr<const util::UniqueFd> listeningSocket;
    // Started by the guard (with the socket): how often it started this student again.
    std::optional<int> guardRestarts;
    // The relay port's socket, bound by the guard like listeningSocket.
    std::shared_ptr<const util::UniqueFd> relayListeningSocket;
    // The guard's socket, when the guard holds the protected settings.
    std::optional<std::string> guardSocket;
    // "--frame-log PATH": a line per multicast picture frame received, for measurements.
    std::optional<std::string> frameLogPath;

    // Element 0 is the executable path and never matches an option.
    static StudentLaunchOptions fromCommandLine(const std::vector<std::string>& arguments);
    // The argument right after the first one equal to `key`.
    static std::optional<std::string> value(std::string_view key, const std::vector<std::string>& arguments);
    static bool contains(std::string_view key, const std::vector<std::string>& arguments);
};

} // namespace tevorin::core
