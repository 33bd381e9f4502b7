#pragma once
// The guard's command line. It serves one static session for now: the user and X display it is
// given, with the student's options after "--".
// Thread-safety: plain values.
#include "net/PeerTransport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::guard {

struct GuardOptions {
    std::string user;
    std::string display;
    std::optional<std::string> xauthority;
    // The student program; empty: tevorin-student next to the guard's own program.
    std::string studentProgram;
    std::uint16_t port = net::PeerTransport::defaultPort;
    // NAME=VALUE pairs added to the student's environment.
    std::vector<std::string> environment;
    std::vector<std::string> studentArguments;
    bool help = false;

    struct Parsed;
    // Element 0 is the program path. An unknown option, a missing value or a bad one is an error.
    static Parsed fromCommandLine(const std::vector<std::string>& arguments);
    static std::string helpText();
};

struct GuardOptions::Parsed {
    std::optional<GuardOptions> options;
    std::string error;
};

} // namespace tevorin::guard
