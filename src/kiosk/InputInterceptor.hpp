#pragma once
// Swallows local keyboard and pointer input while the kiosk lock is in force and recognises the one
// combination that opens the emergency unlock flow: Super+Shift+U, by the physical position of U.
// Installing takes the input grab, retrying for up to a second (a menu or another client may hold
// a grab for a moment), and then checks the grab every second, taking it again when it was lost. Installation never
// blocks the main thread: its outcome arrives through a callback. Thread-safety: main thread only.
#include "platform/Executor.hpp"
#include "platform/InputGrab.hpp"
#include "platform/Timer.hpp"
#include "util/Signal.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tevorin::kiosk {

class InputInterceptor {
public:
    static constexpr std::uint32_t kEmergencyKeyCode = 22; // evdev KEY_U
    static constexpr double kGrabRetrySeconds = 1.0;
    static constexpr double kGrabRetryIntervalSeconds = 0.05;
    static constexpr double kGrabCheckIntervalSeconds = 1.0;

    // `grab` and `timers` must outlive the interceptor; timers run on `mainExecutor`.
    InputInterceptor(platform::InputGrab& grab, platform::TimerFactory& timers, platform::ExecutorPtr mainExecutor);
    ~InputInterceptor();
    InputInterceptor(const InputInterceptor&) = delete;
    InputInterceptor& operator=(const InputInterceptor&) = delete;

    // `done(true)` once both grabs are held (at once when already installed), `done(false)` when
    // they could not be taken within kGrabRetrySeconds. An uninstall() meanwhile ends the attempt
    // with false.
    void install(std::function<void(bool)> done);
    // Releases the grab; harmless when not installed.
    void uninstall();
    bool isActive() const { return active_; }

    // Super+Shift+U pressed while installed; emitted on the main thread after the event.
    util::Signal<> onEmergencyUnlockRequested;

    // True for the key press that opens the emergency unlock flow (other modifiers do not matter).
    static bool isEmergencyCombination(const platform::InputEvent& event);

private:
    void attempt();
    void finishInstall(bool installed);
    void checkGrab();
    void onEvent(const platform::InputEvent& event);

    platform::InputGrab& grab_;
    platform::ExecutorPtr main_;
    std::unique_ptr<platform::Timer> retryTimer_;
    std::unique_ptr<platform::Timer> checkTimer_;
    std::vector<std::function<void(bool)>> waiting_; // callers of install() while it is trying
    int attemptsLeft_ = 0;
    bool active_ = false;
    util::ScopedConnection events_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tevorin::kiosk
