#include "kiosk/InputInterceptor.hpp"

#include <cmath>
#include <utility>

namespace tevorin::kiosk {

InputInterceptor::InputInterceptor(platform::InputGrab& grab, platform::TimerFactory& timers,
                                   platform::ExecutorPtr mainExecutor)
    : grab_(grab), main_(std::move(mainExecutor)), retryTimer_(timers.makeTimer(main_)),
      checkTimer_(timers.makeTimer(main_)) {
    events_ = grab_.onEvent.connect([this](const platform::InputEvent& event) { onEvent(event); });
}

InputInterceptor::~InputInterceptor() {
    uninstall();
}

bool InputInterceptor::isEmergencyCombination(const platform::InputEvent& event) {
    return event.kind == platform::InputEvent::Kind::keyPress && event.keyCode == kEmergencyKeyCode && event.super &&
           event.shift;
}

void InputInterceptor::install(std::function<void(bool)> done) {
    if (active_) {
        if (done) done(true);
        return;
    }
    if (done) waiting_.push_back(std::move(done));
    if (retryTimer_->isActive()) return; // an attempt is under way; it answers everyone
    attemptsLeft_ = static_cast<int>(std::lround(kGrabRetrySeconds / kGrabRetryIntervalSeconds));
    attempt();
}

void InputInterceptor::attempt() {
    if (grab_.tryGrab()) return finishInstall(true);
    if (attemptsLeft_-- <= 0) return finishInstall(false);
    retryTimer_->startOnce(kGrabRetryIntervalSeconds, [this] { attempt(); });
}

void InputInterceptor::finishInstall(bool installed) {
    retryTimer_->cancel();
    if (installed) {
        active_ = true;
        checkTimer_->startRepeating(kGrabCheckIntervalSeconds, [this] { checkGrab(); });
    }
    for (auto& done : std::exchange(waiting_, {}))
        done(installed);
}

// A grab lost to the server or another client is taken back at the next check.
void InputInterceptor::checkGrab() {
    if (active_ && !grab_.isHeld()) grab_.tryGrab();
}

void InputInterceptor::uninstall() {
    retryTimer_->cancel();
    checkTimer_->cancel();
    const bool wasActive = std::exchange(active_, false);
    if (wasActive) grab_.release();
    for (auto& done : std::exchange(waiting_, {}))
        done(false);
}

void InputInterceptor::onEvent(const platform::InputEvent& event) {
    // Every event is swallowed by the grab itself; only the combination does something.
    if (!active_ || !isEmergencyCombination(event)) return;
    main_->post([weak = std::weak_ptr<bool>(alive_), this] {
        if (weak.lock()) onEmergencyUnlockRequested.emit();
    });
}

} // namespace tevorin::kiosk
