#pragma once
// An X server of the test's own (Xvfb) on a display number nobody uses, ended with the test.
#include "support/ChildProcess.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace tevorin::test_support {

class PrivateXServer {
public:
    PrivateXServer() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        for (int number = 70 + ::getpid() % 50; number < 200; ++number) {
            if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
            display_ = ":" + std::to_string(number);
            // -noreset: a server whose last client leaves would otherwise reset its keyboard map and
            // root properties, which a desktop session, never without clients, does not see.
            server_ =
                std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/Xvfb", display_, "-screen", "0",
                                                                        "640x480x24", "-nolisten", "tcp", "-noreset"},
                                               std::vector<std::string>{}, true);
            const auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
            for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::filesystem::exists(socket)) return;
            server_.reset();
        }
        display_.clear();
    }
    ~PrivateXServer() {
        if (!server_) return;
        // A server that ends by itself removes its lock file and socket; a killed one leaves them.
        server_->signal(SIGTERM);
        server_->waitForExit(std::chrono::seconds(5));
    }
    bool running() const { return !display_.empty(); }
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
};

} // namespace tevorin::test_support
