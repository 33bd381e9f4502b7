/*
 * Starts the guard. It parses options and prepares the state folder and vault. It then either
 * stores a secret read from standard input and exits, or builds what the loop needs: the session
 * source, the listening ports, the checked student program, the updater, the cover, the service
 * and its socket, and the supervisor. Callbacks passed to GuardService and GuardLoop join these
 * together: lock changes hide the cover and restart the count of restarts, student and session
 * changes update the socket and the cover, and the update signal installs a release. Bad options,
 * an unknown account or an unreadable key exit with 2; other setup failures exit with 1.
 */
#include "core/UpdateArchive.hpp"
#include "core/UpdateChecker.hpp"
#include "core/UpdateSigningKey.hpp"
#include "guard/GuardCover.hpp"
#include "guard/GuardLoop.hpp"
#include "guard/GuardOptions.hpp"
#include "guard/GuardService.hpp"
#include "guard/GuardSocket.hpp"
#include "guard/GuardUpdater.hpp"
#include "guard/GuardVault.hpp"
#include "guard/ListeningPort.hpp"
#include "guard/LockSigningKey.hpp"
#include "guard/SessionSource.hpp"
#include "guard/StudentSupervisor.hpp"
#include "guard/Totp.hpp"
#include "platform/Clock.hpp"
#include "platform/GuardHandOver.hpp"
#include "platform/HostName.hpp"
#include "platform_linux/JsonFilePreferenceStore.hpp"
#include "util/HostPort.hpp"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace tevorin;

std::string studentNextToUs() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the packaged path is used.
    if (ec) return "/usr/bin/tevorin-student";
    return (self.parent_path() / "tevorin-student").string();
}

// Root's folder, 0700: made if missing, its mode mended if someone loosened it.
bool prepareStateDir(const std::string& dir, std::string& error) {
    // EEXIST is accepted, so an existing folder goes through the same checks below as a new one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails S_ISDIR. The folder must also belong
    // to the effective user.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        error = dir + " is not a folder of this user";
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Root starts this file for the session's user: one that user (or anyone but root) could change
// would let them run what they like in the student's place, with the port and the guard's trust.
bool onlyRootCanChange(const std::string& program, std::string& error) {
    // The parent folder is checked too, because anyone who could write to it could put another
    // file under the same name.
    for (const auto& path : {program, std::filesystem::path(program).parent_path().string()}) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            error = path + " must belong to root and be writable by root alone";
            return false;
        }
    }
    return true;
}

// The value of a student option, as the student reads it.
std::optional<std::string> argumentAfter(const std::vector<std::string>& arguments, std::string_view option) {
    // The loop stops before the last element, which has no value after it. The first occurrence
    // wins, which is the config file's when both sources give one.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == option) return arguments[i + 1];
    return std::nullopt;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    // A file that cannot be opened reads as empty.
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

int storeOneTimeCodeSecret(const guard::GuardOptions& options, guard::GuardVault& vault) {
    if (options.removeTotp) {
        if (!vault.setOneTimeCodeSecretAsRoot(std::nullopt)) return 1;
        std::cout << "tevorin-guard: one-time codes removed; the administrator password counts again\n";
        return 0;
    }
    std::string secret;
    if (options.copyTotp) {
        // Re-encoding normalizes the secret: decoding accepts lower case, blanks and padding, and
        // encoding stores upper case with none of them.
        std::getline(std::cin, secret);
        const auto bytes = guard::totp::base32Decode(secret);
        if (!bytes) {
            std::cerr << "tevorin-guard: standard input holds no base32 secret\n";
            return 1;
        }
        secret = guard::totp::base32Encode(*bytes);
    } else {
        // 20 random bytes are 160 bits, which base32 writes as 32 characters.
        util::Bytes bytes(guard::totp::kSecretBytes);
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            std::cerr << "tevorin-guard: no random secret could be made\n";
            return 1;
        }
        secret = guard::totp::base32Encode(bytes);
    }
    if (!vault.setOneTimeCodeSecretAsRoot(secret)) {
        std::cerr << "tevorin-guard: the secret could not be stored\n";
        return 1;
    }
    // The account label is the host's display name, or "student" when there is none; enrolmentURI
    // percent-encodes it.
    const auto uri = guard::totp::enrolmentURI(secret, platform::hostDisplayName().value_or("student"));
    std::cout << "tevorin-guard: one-time codes enrolled. Add this to an authenticator app:\n"
              << uri << "\n"
              << guard::totp::terminalQRCode(uri);
    return 0;
}

int storeFromStandardInput(const guard::GuardOptions& options, guard::GuardVault& vault) {
    if (options.enrolTotp || options.copyTotp || options.removeTotp) return storeOneTimeCodeSecret(options, vault);
    std::string line;
    std::getline(std::cin, line);
    // A line ending in CRLF loses its CR, so it is not stored as part of the password or PIN.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (options.setAdminPassword) {
        const auto error = vault.setAdminPasswordAsRoot(line);
        // The plain password is wiped from memory whether storing it succeeded or not.
        OPENSSL_cleanse(line.data(), line.size());
        if (error) {
            std::cerr << "tevorin-guard: " << kiosk::describe(*error) << "\n";
            return 1;
        }
        std::cout << "tevorin-guard: administrator password stored\n";
        return 0;
    }
    // A line that is empty or holds only spaces and tabs removes the PIN.
    const bool removing = line.find_first_not_of(" \t") == std::string::npos;
    if (!vault.setClassroomPINAsRoot(removing ? std::nullopt : std::optional<std::string>(line))) {
        std::cerr << "tevorin-guard: the classroom PIN could not be stored\n";
        return 1;
    }
    std::cout << (removing ? "tevorin-guard: classroom PIN removed\n" : "tevorin-guard: classroom PIN stored\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tevorin::guard;
    const auto parsed = GuardOptions::fromCommandLine(std::vector<std::string>(argv, argv + argc));
    if (!parsed.options) {
        std::cerr << "tevorin-guard: " << parsed.error << "\n" << GuardOptions::helpText();
        return 2;
    }
    const auto& options = *parsed.options;
    if (options.help) {
        std::cout << GuardOptions::helpText();
        return 0;
    }
    if (::geteuid() != 0) std::cerr << "tevorin-guard: not running as root; the student runs as this user\n";
    ::umask(077);
    std::string error;
    if (!prepareStateDir(options.stateDir, error)) {
        std::cerr << "tevorin-guard: " << error << "\n";
        return 1;
    }
    platform::linux_impl::JsonFilePreferenceStore store(options.stateDir + "/vault.json");
    // Config-file arguments come first, then those from the command line. The combined list is
    // handed to the student and also read here for the PIN and the relay port.
    auto arguments = GuardOptions::studentConfigArguments(readFile(options.configFile));
    arguments.insert(arguments.end(), options.studentArguments.begin(), options.studentArguments.end());
    GuardVault vault(store, platform::SystemClock::instance(), argumentAfter(arguments, "--classroom-pin"));
    // Storing happens before any session, port or socket is set up, so it works without a
    // graphical session.
    if (options.storesAndExits()) return storeFromStandardInput(options, vault);

    std::unique_ptr<SessionSource> sessions;
    const auto log = [](const std::string& line) { std::cout << "tevorin-guard: " << line << std::endl; };
    // A user given on the command line means one fixed session; an account that cannot be found,
    // or root, exits with 2.
    if (!options.user.empty()) {
        auto session = lookUpSession(options.user, options.display, options.xauthority);
        if (!session.session) {
            std::cerr << "tevorin-guard: " << session.error << "\n";
            return 2;
        }
        sessions = std::make_unique<StaticSession>(*session.session);
    } else {
        sessions = makeLogindSessions(log);
    }
    // A closed journal or terminal must not end the guard; the student gets the default back.
    ::signal(SIGPIPE, SIG_IGN);
    // runChild clears the signal mask in the child, so whatever is blocked here does not carry
    // over to the student.
    GuardLoop::blockSignals();
    auto port = bindListeningPort(options.port);
    if (port.socket.get() < 0) {
        std::cerr << "tevorin-guard: cannot listen on port " << options.port << ": " << port.error << "\n";
        return 1;
    }
    // A relay's own port is this machine's too: bound here like the main one.
    ListeningPort relayPort;
    if (const auto relay = argumentAfter(arguments, "--relay-port")) {
        const auto wanted = util::parsePort(*relay);
        // A relay port is bound only when it parses, is not 0 and differs from the main port. A
        // failed bind is only logged and leaves a negative socket, so the supervisor hands over no
        // relay socket.
        if (wanted && *wanted != 0 && *wanted != port.port) {
            relayPort = bindListeningPort(*wanted);
            if (relayPort.socket.get() < 0)
                log("cannot listen on the relay port " + *relay + ": " + relayPort.error);
            else
                log("listening on relay port " + std::to_string(relayPort.port));
        }
    }
    const auto program = options.studentProgram.empty() ? studentNextToUs() : options.studentProgram;
    // The ownership check applies only when running as root; otherwise the student runs as this
    // same user.
    if (::geteuid() == 0 && !onlyRootCanChange(program, error)) {
        std::cerr << "tevorin-guard: " << error << "\n";
        return 1;
    }
    // Without an update key file the built-in PEM is used. An empty result means no Ed25519 key
    // could be read from it.
    const auto updateKey = core::UpdateArchive::rawPublicKeyFromPEM(
        options.updateKeyFile.empty() ? std::string(core::updateSigningKeyPEM) : readFile(options.updateKeyFile));
    if (updateKey.empty()) {
        std::cerr << "tevorin-guard: " << options.updateKeyFile << " holds no Ed25519 public key\n";
        return 2;
    }
    // A self-contained installation is updated by the guard; a packaged one by the package manager.
    GuardUpdater updater({.installFolder = core::selfContainedInstallFolder(program).value_or(""),
                          .trustedKey = updateKey,
                          .maxArchiveBytes = core::UpdateChecker::Config{}.maxArchiveBytes},
                         log, [] { ::kill(::getpid(), GuardLoop::kUpdateSignal); });
    GuardCover cover(log);
    // The pointer stays null until the supervisor exists below. The service is created first, and
    // its callback checks for null.
    StudentSupervisor* supervisor = nullptr;
    // The student's own lock going up or ending: the cover gives way. A new lock counts restarts anew.
    GuardService service(vault, log, [&cover, &supervisor](bool locked, bool anew) {
        // A lock going up hides the cover for the hand-over time, and a lock ending hides it at
        // once.
        cover.hide(locked ? GuardCover::kHandOverSeconds : 0);
        if (anew && supervisor) supervisor->markLockStart();
    });
    service.setUpdater(&updater);
    // Without it the compositor's lock cannot be ended by the guard's word: the guard serves on.
    auto lockKey = LockSigningKey::loadOrMake(options.stateDir + "/lock-key.pem", options.lockKeyFile, error);
    // A missing lock key is only logged; the service runs without one.
    if (lockKey)
        service.setLockKey(&*lockKey);
    else
        log("no key for the compositor's lock: " + error);
    GuardSocket socket(service, log);
    if (!socket.start(options.runtimeDir, error)) {
        std::cerr << "tevorin-guard: " << error << "\n";
        return 1;
    }
    log("listening on port " + std::to_string(port.port));
    auto environment = options.environment;
    // The student finds the guard's socket through this variable, which is appended after the
    // environment entries from the options.
    environment.push_back(std::string(platform::kGuardSocketVariable) + "=" + socket.path());
    StudentSupervisor student({.session = {},
                               .program = program,
                               .arguments = arguments,
                               .environment = environment,
                               .listeningSocket = port.socket.get(),
                               .instanceSocket = socket.instanceSocket(),
                               .relaySocket = relayPort.socket.get()});
    supervisor = &student;
    // The cover shows where the student runs: an X11 session's display.
    const auto coverIfLocked = [&cover, &vault](const Session& session) {
        // The cover appears only for an X11 session with a display, and only while the vault says
        // locked.
        if (session.type == "x11" && !session.display.empty() && vault.values().locked)
            cover.show({session.display, session.xauthority});
    };
    return GuardLoop(student, *sessions, log,
                     {.studentChanged =
                          [&socket, &student, coverIfLocked](pid_t pid) {
                              // pid 0 means no student is running. The socket forgets it with uid
                              // 0, and the cover fills the gap until the next start if the vault
                              // is locked.
                              socket.setStudent(pid, pid == 0 ? 0 : student.session().uid);
                              if (pid == 0) coverIfLocked(student.session());
                          },
                      .mayRestart = [&service] { return !service.quitAuthorized(); },
                      .sessionChanged =
                          [&socket, &service, &cover, coverIfLocked](const std::optional<Session>& session) {
                              // On any session change the socket forgets the student, the cover is
                              // hidden, and then it is shown again for the new session if the
                              // vault is locked.
                              socket.setStudent(0, 0);
                              // An authorised quit lasts until the next session.
                              service.clearQuit();
                              cover.hide();
                              // Locked before its student runs (a new login, a restart of the guard).
                              if (session) coverIfLocked(*session);
                          },
                      .installUpdate =
                          [&updater, &log] {
                              // swapIn returns a failure text, or nothing on success.
                              if (auto failure = updater.swapIn())
                                  log("the release could not be installed: " + *failure);
                              else
                                  log("the new release is installed; tevorin-student starts again from it");
                          }})
        .run();
}
