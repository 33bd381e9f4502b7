#include "kiosk/InputInterceptor.hpp"

#include "platform/GuardedWork.hpp"

#include <utility>

namespace tevorin::kiosk {

InputInterceptor::InputInterceptor(platform::InputGrab& grab, platform::TimerFactory& timers,
                                   platform::ExecutorPtr mainExecutor)
    : grab_(grab), main_(std::move(mainExecutor)), tickTimer_(timers.makeTimer(main_)) {
    events_ = grab_.onEvent.connect([this](const platform::InputEvent& event) { onEvent(event); });
    passwords_ = grab_.onPasswordEntered.connect([this](const std::string& password) {
        if (installed_) onPasswordEntered.emit(password);
    });
}

InputInterceptor::~InputInterceptor() {
    tickTimer_->cancel();
    if (active_) grab_.release();
}

void InputInterceptor::abandon() {
    if (!grab_.showsOwnUnlockPanel()) return uninstall();
    tickTimer_->cancel();
    installed_ = false;
    active_ = false;
}

bool InputInterceptor::isEmergencyCombination(const platform::InputEvent& event) {
    return event.kind == platform::InputEvent::Kind::keyPress && event.keyCode == kEmergencyKeyCode && event.super &&
           event.shift;
}

void InputInterceptor::install() {
    if (installed_) return;
    installed_ = true;
    failedAttempts_ = 0;
    tick();
    tickTimer_->startRepeating(kTickSeconds, [this] { tick(); });
}

// Held: ask the server whether it still is (a grab broken by another client or the server is
// simply taken again). Not held: try again, taking over menus' and drags' grabs once a few tries
// have failed.
void InputInterceptor::tick() {
    if (!installed_) return;
    if (active_ && grab_.isHeld()) return;
    if (failedAttempts_ >= kTakeOverAfterAttempts) grab_.takeOverGrabs();
    const bool held = grab_.tryGrab();
    failedAttempts_ = held ? 0 : failedAttempts_ + 1;
    setActive(held);
}

void InputInterceptor::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    onActiveChanged.emit(active);
}

void InputInterceptor::uninstall() {
    tickTimer_->cancel();
    if (!std::exchange(installed_, false)) return;
    if (active_) grab_.release();
    setActive(false);
}

void InputInterceptor::onEvent(const platform::InputEvent& event) {
    // Every event is swallowed by the grab itself; only the combination does something.
    if (!active_ || !isEmergencyCombination(event)) return;
    platform::postGuarded(main_, std::weak_ptr<bool>(alive_), [this](bool&) { onEmergencyUnlockRequested.emit(); });
}

} // namespace tevorin::kiosk
