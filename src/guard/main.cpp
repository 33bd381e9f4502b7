#include "guard/GuardLoop.hpp"
#include "guard/GuardOptions.hpp"
#include "guard/ListeningPort.hpp"
#include "guard/StudentSupervisor.hpp"

#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string studentNextToUs() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "/usr/bin/tevorin-student";
    return (self.parent_path() / "tevorin-student").string();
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
    auto session = lookUpSession(options.user, options.display, options.xauthority);
    if (!session.session) {
        std::cerr << "tevorin-guard: " << session.error << "\n";
        return 2;
    }
    // A closed journal or terminal must not end the guard; the student gets the default back.
    ::signal(SIGPIPE, SIG_IGN);
    GuardLoop::blockSignals();
    auto port = bindListeningPort(options.port);
    if (port.socket.get() < 0) {
        std::cerr << "tevorin-guard: cannot listen on port " << options.port << ": " << port.error << "\n";
        return 1;
    }
    const auto log = [](const std::string& line) { std::cout << "tevorin-guard: " << line << std::endl; };
    log("listening on port " + std::to_string(port.port) + " for " + options.user + " on " + options.display);
    StudentSupervisor student({.session = *session.session,
                               .program = options.studentProgram.empty() ? studentNextToUs() : options.studentProgram,
                               .arguments = options.studentArguments,
                               .environment = options.environment,
                               .listeningSocket = port.socket.get()});
    return GuardLoop(student, log).run();
}
