#pragma once
// An X server of the test's own (Xvfb) on a display number nobody uses, ended with the test.
#include "support/ChildProcess.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tevorin::test_support {

class PrivateXServer {
public:
    // One screen per entry, each "WIDTHxHEIGHTxDEPTH".
    explicit PrivateXServer(const std::vector<std::string>& screens = {"640x480x24"}) {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        for (int number = 70 + ::getpid() % 50; number < 200; ++number) {
            if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
            display_ = ":" + std::to_string(number);
            // -noreset: a server whose last client leaves would otherwise reset its keyboard map and
            // root properties, which a desktop session, never without clients, does not see.
            std::vector<std::string> argv{"/usr/bin/Xvfb", display_, "-nolisten", "tcp", "-noreset"};
            for (std::size_t screen = 0; screen < screens.size(); ++screen) {
                argv.insert(argv.end(), {"-screen", std::to_string(screen), screens[screen]});
            }
            server_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, true);
            const auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
            for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::filesystem::exists(socket)) return;
            server_.reset();
        }
        display_.clear();
    }
    ~PrivateXServer() {
        if (!server_ || ended_) return;
        // A server that ends by itself removes its lock file and socket; a killed one leaves them.
        server_->signal(SIGTERM);
        server_->waitForExit(std::chrono::seconds(5));
    }
    bool running() const { return !display_.empty(); }
    // Whether the server ends (a client or a key killed it) within `timeout`.
    bool endsWithin(std::chrono::milliseconds timeout) {
        if (!ended_ && server_) ended_ = server_->waitForExit(timeout).has_value();
        return ended_;
    }
    const std::string& display() const { return display_; }
    // Presses keys through XTEST, as a user at the keyboard would.
    bool type(const std::string& keys) const {
        auto [status, out] = ChildProcess::run({"/usr/bin/xdotool", "key", keys}, {"DISPLAY=" + display_},
                                               std::chrono::seconds(10), true);
        return status == 0;
    }

private:
    std::string display_;
    std::unique_ptr<ChildProcess> server_;
    bool ended_ = false;
};

} // namespace tevorin::test_support
