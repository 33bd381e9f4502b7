#pragma once
// A PulseAudio server of the test's own: its socket, runtime and state folders in a temporary folder,
// two null sinks `null` (the default) and `null2` at 48 kHz, so parallel tests never hear each other.
// It can be killed and started again on the same socket, as a crashed and restarted server would be.
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tevorin::test_support {

class PrivatePulseServer {
public:
    static constexpr const char* binary = "/usr/bin/pulseaudio";
    static constexpr const char* pactl = "/usr/bin/pactl";
    static bool installed() { return ::access(binary, X_OK) == 0 && ::access(pactl, X_OK) == 0; }

    PrivatePulseServer() {
        for (const char* folder : {"runtime", "state", "config"})
            std::filesystem::create_directories(dir_.path() / folder);
        // The server refuses a runtime folder others can enter.
        std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
        std::ofstream script(dir_.file("server.pa"));
        script << "load-module module-native-protocol-unix socket=" << socketPath() << " auth-anonymous=1\n"
               << "load-module module-null-sink sink_name=null rate=48000\n"
               << "load-module module-null-sink sink_name=null2 rate=48000\n"
               // Remembers where the user moved a program's sound, as every desktop's server does.
               << "load-module module-stream-restore\n"
               << "set-default-sink null\n";
        script.close();
        start();
    }
    ~PrivatePulseServer() { kill(); }
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // Starts the server (again) and waits until it answers; false when it does not within 10 s.
    bool start() {
        if (process_) return answers();
        std::filesystem::remove(socketPath());
        const auto& d = dir_.path();
        // A server left behind by a test that crashed ends by itself once idle, and its output goes to
        // its own pipe, so it holds none of the test runner's open.
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{binary, "--daemonize=no", "-n", "-F", dir_.file("server.pa"),
                                     "--exit-idle-time=30", "--use-pid-file=no", "--log-level=error",
                                     "--log-target=stderr"},
            std::vector<std::string>{"HOME=" + d.string(), "XDG_RUNTIME_DIR=" + (d / "runtime").string(),
                                     "XDG_CONFIG_HOME=" + (d / "config").string(),
                                     "PULSE_RUNTIME_PATH=" + (d / "runtime").string(),
                                     "PULSE_STATE_PATH=" + (d / "state").string()},
            true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(socketPath()) && answers()) return true;
            if (process_->waitForExit(std::chrono::milliseconds(50))) break; // it gave up
        }
        process_.reset();
        return false;
    }

    // Gone at once, as a crashed server is: clients see their connection fail.
    void kill() {
        if (!process_) return;
        process_->signal(SIGKILL);
        process_->waitForExit(std::chrono::seconds(5));
        process_.reset();
    }

    // Frozen, as a hung server is: connections are taken by the kernel and never answered.
    void pause() {
        if (process_) process_->signal(SIGSTOP);
    }
    void resume() {
        if (process_) process_->signal(SIGCONT);
    }

    bool running() const { return process_ != nullptr; }
    std::string server() const { return "unix:" + socketPath(); }
    std::vector<std::string> clientEnv() const { return {"PULSE_SERVER=" + server(), "HOME=" + dir_.path().string()}; }

    // Runs pactl against this server: (exit status, standard output).
    std::pair<int, std::string> pactlRun(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{pactl};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess::run(argv, clientEnv(), std::chrono::seconds(10));
    }

private:
    std::string socketPath() const { return dir_.file("native"); }
    bool answers() const { return pactlRun({"info"}).first == 0; }

    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace tevorin::test_support
