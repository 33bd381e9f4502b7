#pragma once
// An unprivileged user of the test's own, as the student at the keyboard: made with a home folder
// of its own, and removed with every process it still runs when the test ends. Needs root.
#include "support/ChildProcess.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tevorin::test_support {

class TestUser {
public:
    // `home` is made and given to the user; the folders above it must let the user through.
    explicit TestUser(std::string home) : home_(std::move(home)) {
        static std::atomic<int> count{0};
        name_ = "tvkid" + std::to_string(::getpid()) + "x" + std::to_string(count++);
        auto [added, output] = ChildProcess::run(
            {"/usr/sbin/useradd", "--no-create-home", "--home-dir", home_, "--shell", "/usr/sbin/nologin", name_}, {},
            std::chrono::seconds(20), true);
        error_ = output;
        if (added != 0) return;
        made_ = true;
        std::filesystem::create_directories(home_);
        made_ = ChildProcess::run({"/bin/chown", name_ + ":", home_}, {}, std::chrono::seconds(10)).first == 0;
    }
    ~TestUser() {
        if (name_.empty()) return;
        ChildProcess::run({"/usr/bin/pkill", "-KILL", "-u", name_}, {}, std::chrono::seconds(10));
        ChildProcess::run({"/usr/sbin/userdel", "--force", name_}, {}, std::chrono::seconds(20));
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool made() const { return made_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    const std::string& home() const { return home_; }

    // The command as run by the user, with its home.
    std::vector<std::string> as(std::vector<std::string> command, const std::vector<std::string>& env = {}) const {
        std::vector<std::string> prefix{"/usr/sbin/runuser", "-u", name_, "--", "/usr/bin/env", "HOME=" + home_};
        prefix.insert(prefix.end(), env.begin(), env.end());
        command.insert(command.begin(), prefix.begin(), prefix.end());
        return command;
    }
    std::pair<int, std::string> run(const std::vector<std::string>& command,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return ChildProcess::run(as(command), {}, timeout, true);
    }

private:
    std::string home_;
    std::string name_;
    std::string error_;
    bool made_ = false;
};

} // namespace tevorin::test_support
