#include "guard/GuardOptions.hpp"

#include "util/HostPort.hpp"

#include <string_view>

namespace tevorin::guard {

namespace {

bool validEnvironmentEntry(std::string_view entry) {
    const auto equals = entry.find('=');
    if (equals == 0 || equals == std::string_view::npos) return false;
    for (char c : entry.substr(0, equals)) {
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

} // namespace

GuardOptions::Parsed GuardOptions::fromCommandLine(const std::vector<std::string>& arguments) {
    GuardOptions options;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--") {
            options.studentArguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            break;
        }
        if (option == "--help" || option == "-h") {
            options.help = true;
            continue;
        }
        if (option == "--set-admin-password" || option == "--set-classroom-pin") {
            (option == "--set-admin-password" ? options.setAdminPassword : options.setClassroomPIN) = true;
            continue;
        }
        if (i + 1 >= arguments.size()) return {std::nullopt, option + " needs a value, or is not an option"};
        const std::string& value = arguments[++i];
        if (option == "--user") {
            options.user = value;
        } else if (option == "--display") {
            options.display = value;
        } else if (option == "--xauthority") {
            options.xauthority = value;
        } else if (option == "--student") {
            options.studentProgram = value;
        } else if (option == "--port") {
            const auto port = util::parsePort(value);
            if (!port || *port == 0) return {std::nullopt, "--port takes a number from 1 to 65535, not " + value};
            options.port = *port;
        } else if (option == "--state-dir") {
            options.stateDir = value;
        } else if (option == "--runtime-dir") {
            options.runtimeDir = value;
        } else if (option == "--setenv") {
            if (!validEnvironmentEntry(value)) return {std::nullopt, "--setenv takes NAME=VALUE, not " + value};
            options.environment.push_back(value);
        } else {
            return {std::nullopt, "unknown option " + option};
        }
        if (value.empty()) return {std::nullopt, option + " needs a value"};
    }
    if (options.help) return {options, {}};
    if (options.setAdminPassword && options.setClassroomPIN)
        return {std::nullopt, "--set-admin-password and --set-classroom-pin each read standard input: give one"};
    if (options.setAdminPassword || options.setClassroomPIN) return {options, {}};
    if (options.user.empty() || options.display.empty())
        return {std::nullopt, "--user and --display are required: the guard serves one static session"};
    return {options, {}};
}

std::string GuardOptions::helpText() {
    return "Usage: tevorin-guard --user NAME --display :N [options] [-- STUDENT-OPTIONS]\n"
           "       tevorin-guard [--state-dir DIR] --set-admin-password < FILE\n"
           "       tevorin-guard [--state-dir DIR] --set-classroom-pin < FILE\n"
           "Runs as root. Keeps one tevorin-student running in the user's X session, as that user,\n"
           "restarts it within half a second whenever it ends, holds the listening port for it and\n"
           "keeps the administrator password, the classroom PIN, the lock and the device ID where the\n"
           "user cannot reach them.\n"
           "\n"
           "  --user NAME          the session's user; the student runs as this user\n"
           "  --display :N         the session's X display\n"
           "  --xauthority FILE    the X authority file (default: none is set)\n"
           "  --student PROGRAM    the student program (default: tevorin-student next to this one)\n"
           "  --port N             the port teachers reach the student on (default 4477; a busy one\n"
           "                       falls back to a port the system chooses)\n"
           "  --setenv NAME=VALUE  adds a variable to the student's environment (repeatable)\n"
           "  --state-dir DIR      root's folder for the guarded settings (default /var/lib/tevorin)\n"
           "  --runtime-dir DIR    the folder of the student's socket to the guard (default /run/tevorin)\n"
           "  --set-admin-password stores the administrator password read from standard input (one\n"
           "                       line, at least 8 characters) and exits\n"
           "  --set-classroom-pin  stores the classroom PIN read from standard input (an empty line\n"
           "                       removes it) and exits\n"
           "  --help               this text\n"
           "Options after -- are given to the student.\n";
}

} // namespace tevorin::guard
