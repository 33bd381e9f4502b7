#pragma once
// Swallows local keyboard and pointer input while the kiosk lock is in force and recognises the one
// combination that opens the emergency unlock flow: Super+Shift+U, by the physical position of U.
// Once installed it holds on for as long as the lock wants it: a grab it cannot get yet (a menu or
// another client holds one) is tried again every 100 ms without end, the grabs of menus and drags
// are taken over after half a second, and a held grab is checked every 100 ms and taken again when
// lost for any reason. Nothing here blocks the main thread: each step is one quick round trip.
// Thread-safety: main thread only.
#include "platform/Executor.hpp"
#include "platform/InputGrab.hpp"
#include "platform/Timer.hpp"
#include "util/Signal.hpp"

#include <cstdint>
#include <memory>

namespace tevorin::kiosk {

class InputInterceptor {
public:
    static constexpr std::uint32_t kEmergencyKeyCode = 22; // evdev KEY_U
    // A missing grab is tried again, and a held one checked, this often.
    static constexpr double kTickSeconds = 0.1;
    // Failed attempts after which other clients' grabs (menus, drags) are taken over.
    static constexpr int kTakeOverAfterAttempts = 5;

    // `grab` and `timers` must outlive the interceptor; timers run on `mainExecutor`.
    InputInterceptor(platform::InputGrab& grab, platform::TimerFactory& timers, platform::ExecutorPtr mainExecutor);
    ~InputInterceptor();
    InputInterceptor(const InputInterceptor&) = delete;
    InputInterceptor& operator=(const InputInterceptor&) = delete;

    // Starts holding input (tries at once); harmless when installed already.
    void install();
    // Lets go of the grab and stops trying; harmless when not installed.
    void uninstall();
    // The program ends: stops trying, but a compositor's lock is left held, for the next student to
    // take over (any other grab is let go).
    void abandon();
    // Wants the grab (between install() and uninstall()).
    bool isInstalled() const { return installed_; }
    // Holds the grab now.
    bool isActive() const { return active_; }
    // False where no client can ever grab input (a Wayland session), and why.
    bool canEverGrab() const { return grab_.canEverGrab(); }
    std::string unavailableReason() const { return grab_.unavailableReason(); }
    // The compositor's own emergency panel (see InputGrab): it stays installed while the panel is open.
    bool showsOwnUnlockPanel() const { return grab_.showsOwnUnlockPanel(); }
    std::optional<int> screensCoveredByCompositor() const { return grab_.screensCovered(); }
    void answerPassword(bool right, const std::string& message) { grab_.answerPassword(right, message); }

    // isActive() changed; main thread, after the change.
    util::Signal<bool> onActiveChanged;
    // Super+Shift+U pressed while installed; emitted on the main thread after the event.
    util::Signal<> onEmergencyUnlockRequested;
    // A password typed into the compositor's own panel; main thread.
    util::Signal<const std::string&> onPasswordEntered;

    // True for the key press that opens the emergency unlock flow (other modifiers do not matter).
    static bool isEmergencyCombination(const platform::InputEvent& event);

private:
    void tick();
    void setActive(bool active);
    void onEvent(const platform::InputEvent& event);

    platform::InputGrab& grab_;
    platform::ExecutorPtr main_;
    std::unique_ptr<platform::Timer> tickTimer_;
    bool installed_ = false;
    bool active_ = false;
    int failedAttempts_ = 0;
    util::ScopedConnection events_;
    util::ScopedConnection passwords_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tevorin::kiosk
