#pragma once
// The guard's command line: logind's session or a static one (a user and X display), the student's
// options (from the launch options file, then those after "--"), where it keeps its state, and the
// root-only settings it can store and exit.
// Thread-safety: plain values.
#include "net/PeerTransport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    // The student's launch options kept by the administrator; they come before those after "--".
    std::string configFile = "/etc/tevorin/student.conf";
    // Root's own folder for the password, the PIN, the lock flag and the device ID.
    std::string stateDir = "/var/lib/tevorin";
    // Where the student's socket to the guard lives.
    std::string runtimeDir = "/run/tevorin";
    // The Ed25519 public key (PEM) releases must be signed with; empty: the one pinned in the build.
    std::string updateKeyFile;
    // Where the public half of the guard's key for the compositor's lock is written (the GNOME
    // Shell extension reads it there); the private half stays in the state folder.
    std::string lockKeyFile = "/etc/tevorin/guard-lock.pub";
    // Store the value read from standard input and exit, instead of serving a session.
    bool setAdminPassword = false;
    bool setClassroomPIN = false;
    // One-time emergency codes: a new secret, one read from standard input (the room's), or none.
    bool enrolTotp = false;
    bool copyTotp = false;
    bool removeTotp = false;
    bool help = false;

    // Stores something and exits instead of serving a session.
    bool storesAndExits() const { return setAdminPassword || setClassroomPIN || enrolTotp || copyTotp || removeTotp; }

    struct Parsed;
    // Element 0 is the program path. An unknown option, a missing value or a bad one is an error.
    static Parsed fromCommandLine(const std::vector<std::string>& arguments);
    static std::string helpText();
    // The words of a launch options file: split on blanks, "#" to the line's end a comment.
    static std::vector<std::string> studentConfigArguments(std::string_view text);
};

struct GuardOptions::Parsed {
    std::optional<GuardOptions> options;
    std::string error;
};

} // namespace tevorin::guard
