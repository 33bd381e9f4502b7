/*
 * Turns the guard's argument vector into a GuardOptions or an error message, splits a launch
 * options file into words, and supplies the usage text. fromCommandLine walks the arguments once.
 * Bare flags set booleans, every other option takes the next argument as its value, and "--" hands
 * the rest to the student. After the walk it applies the cross-option rules in order: help wins
 * outright, at most one store-and-exit mode may be chosen, and only a serving run must give --user
 * and --display together.
 */
#include "guard/GuardOptions.hpp"

#include "util/HostPort.hpp"

#include <string_view>

namespace tevorin::guard {

namespace {

// Accepts NAME=VALUE where NAME is one or more ASCII letters, digits or underscores and VALUE is
// anything, including empty. "PATH=/bin" and "X=" pass, while "=x", "NOEQUALS" and "A-B=1" fail.
// Only the first '=' splits, so "A=b=c" has the name A.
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
    // Starts at 1 because element 0 is the program path, not an option.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--") {
            // Everything after "--" goes to the student verbatim, even words that look like guard
            // options such as "--help", and parsing stops here.
            options.studentArguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            break;
        }
        if (option == "--help" || option == "-h") {
            options.help = true;
            continue;
        }
        // Maps each value-less mode flag to its member. nullptr means the option is none of them
        // and falls through to the value-taking branch. Repeating a flag just sets it again.
        if (bool* flag = option == "--set-admin-password"  ? &options.setAdminPassword
                         : option == "--set-classroom-pin" ? &options.setClassroomPIN
                         : option == "--enrol-totp"        ? &options.enrolTotp
                         : option == "--copy-totp"         ? &options.copyTotp
                         : option == "--remove-totp"       ? &options.removeTotp
                                                           : nullptr) {
            *flag = true;
            continue;
        }
        // Any other option, known or not, needs a following argument. When it is the last
        // argument, a missing value cannot be told from an unknown option, which is why the
        // message covers both.
        if (i + 1 >= arguments.size()) return {std::nullopt, option + " needs a value, or is not an option"};
        // The value is consumed before the option is recognised, so an unknown option also
        // swallows the next argument before the error below returns.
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
            // Zero is refused as well as anything parsePort rejects, because a listening port of 0
            // is not a usable teacher port.
            if (!port || *port == 0) return {std::nullopt, "--port takes a number from 1 to 65535, not " + value};
            options.port = *port;
        } else if (option == "--config") {
            options.configFile = value;
        } else if (option == "--state-dir") {
            options.stateDir = value;
        } else if (option == "--runtime-dir") {
            options.runtimeDir = value;
        } else if (option == "--update-key") {
            options.updateKeyFile = value;
        } else if (option == "--lock-key") {
            options.lockKeyFile = value;
        } else if (option == "--setenv") {
            if (!validEnvironmentEntry(value)) return {std::nullopt, "--setenv takes NAME=VALUE, not " + value};
            // Repeatable: each valid --setenv appends, so several entries for the same NAME are
            // all kept in order.
            options.environment.push_back(value);
        } else {
            return {std::nullopt, "unknown option " + option};
        }
        // Checked after the branch, so an empty value for any known option fails here. An empty
        // --setenv has already failed above, since "" has no '='.
        if (value.empty()) return {std::nullopt, option + " needs a value"};
    }
    // Help returns before any consistency check, so "--help --enrol-totp --remove-totp" is not an
    // error.
    if (options.help) return {options, {}};
    // The booleans add as 0 or 1. --enrol-totp with --remove-totp sums to 2 and is refused, while
    // a single mode sums to 1.
    if (options.setAdminPassword + options.setClassroomPIN + options.enrolTotp + options.copyTotp + options.removeTotp >
        1)
        return {std::nullopt, "give one of --set-admin-password, --set-classroom-pin, --enrol-totp, --copy-totp and "
                              "--remove-totp at a time"};
    // A store-and-exit run serves no session, so the --user/--display pairing is not demanded.
    if (options.storesAndExits()) return {options, {}};
    // True only when exactly one of the two is given. Both empty means following logind; both set
    // means a static session.
    if (options.user.empty() != options.display.empty())
        return {std::nullopt, "--user and --display go together: one static session instead of logind's"};
    return {options, {}};
}

// Lines end at '\n', and the last may lack one. Text after '#' is dropped, and the rest splits on
// spaces, tabs and carriage returns, with no quoting. Example: "--a b # c\n  --d\r\n" gives "--a",
// "b", "--d". Empty text, or text with only comments, gives no words.
std::vector<std::string> GuardOptions::studentConfigArguments(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(at, end - at);
        // Steps past the newline. For a final line without one, this exceeds the size and ends the
        // loop.
        at = end + 1;
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::size_t word = 0;
        while (word < line.size()) {
            const auto start = line.find_first_not_of(" \t\r", word);
            if (start == std::string_view::npos) break;
            auto stop = line.find_first_of(" \t\r", start);
            if (stop == std::string_view::npos) stop = line.size();
            out.emplace_back(line.substr(start, stop - start));
            word = stop;
        }
    }
    return out;
}

std::string GuardOptions::helpText() {
    return "Usage: tevorin-guard [--user NAME --display :N] [options] [-- STUDENT-OPTIONS]\n"
           "       tevorin-guard [--state-dir DIR] --set-admin-password < FILE\n"
           "       tevorin-guard [--state-dir DIR] --set-classroom-pin < FILE\n"
           "       tevorin-guard [--state-dir DIR] --enrol-totp | --copy-totp < FILE | --remove-totp\n"
           "Runs as root. Keeps one tevorin-student running in the active graphical session of seat0\n"
           "(from logind; or the static session --user and --display name), as the session's user,\n"
           "restarts it within half a second whenever it ends, holds the listening port for it and\n"
           "keeps the administrator password, the classroom PIN, the lock and the device ID where the\n"
           "user cannot reach them.\n"
           "\n"
           "  --user NAME          a static session's user, instead of following logind\n"
           "  --display :N         the static session's X display\n"
           "  --xauthority FILE    the X authority file (default: none is set)\n"
           "  --student PROGRAM    the student program (default: tevorin-student next to this one)\n"
           "  --port N             the port teachers reach the student on (default 4477; a busy one\n"
           "                       falls back to a port the system chooses)\n"
           "  --setenv NAME=VALUE  adds a variable to the student's environment (repeatable)\n"
           "  --config FILE        the student's launch options, one or more per line, # comments\n"
           "                       (default /etc/tevorin/student.conf; a missing file gives none)\n"
           "  --state-dir DIR      root's folder for the guarded settings (default /var/lib/tevorin)\n"
           "  --runtime-dir DIR    the folder of the student's socket to the guard (default /run/tevorin)\n"
           "  --update-key FILE    the Ed25519 public key (PEM) of the releases this guard installs for a\n"
           "                       self-contained installation (default: the key pinned in the build)\n"
           "  --lock-key FILE      where the public key of the guard's proofs for the GNOME lock\n"
           "                       extension is written (default /etc/tevorin/guard-lock.pub)\n"
           "  --set-admin-password stores the administrator password read from standard input (one\n"
           "                       line, at least 8 characters) and exits\n"
           "  --set-classroom-pin  stores the classroom PIN read from standard input (an empty line\n"
           "                       removes it) and exits\n"
           "  --enrol-totp         makes a new secret for one-time emergency codes (RFC 6238: SHA-1,\n"
           "                       6 digits, 30 s), prints its otpauth:// URI and QR code, and exits;\n"
           "                       from then on the unlock panel and the quit prompt take a code, each\n"
           "                       once, and no longer the password\n"
           "  --copy-totp          the same with the secret (base32) read from standard input, so every\n"
           "                       machine of a room can share one\n"
           "  --remove-totp        removes the secret; the password counts again\n"
           "  --help               this text\n"
           "Options after -- are given to the student.\n";
}

} // namespace tevorin::guard
