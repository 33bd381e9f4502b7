#pragma once
// The guard's own cover of the session's screens while the lock is in force and no student shows
// it: one window per screen in the lock's colour above every other, and the keyboard and pointer
// held, from the moment a locked student ends until the next one has its lock up. The student takes
// a second or more to start; without this the desktop would be free in between.
// Thread-safety: show() and hide() from any thread; the cover lives on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tevorin::guard {

class GuardCover {
public:
    using Log = std::function<void(const std::string&)>;
    // The lock's background.
    static constexpr std::uint32_t kColour = 0x0D0D12;
    // How long the cover stays after the student's lock went up, so that its windows are mapped.
    static constexpr double kHandOverSeconds = 0.5;
    // How often the cover puts itself back on top and takes the input again if it lost it.
    static constexpr double kTickSeconds = 0.05;

    // The session's display and the authority file its clients use.
    struct Target {
        std::string display;
        std::optional<std::string> xauthority;
        bool operator==(const Target&) const = default;
    };

    explicit GuardCover(Log log) : log_(std::move(log)) {}
    ~GuardCover();
    GuardCover(const GuardCover&) = delete;
    GuardCover& operator=(const GuardCover&) = delete;

    void show(Target target);
    // Gone after `delaySeconds`, unless shown again before.
    void hide(double delaySeconds = 0);

private:
    void run();

    Log log_;
    Target target_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;
    bool quitting_ = false;
    std::optional<std::chrono::steady_clock::time_point> hideAt_;
    std::thread thread_;
};

} // namespace tevorin::guard
