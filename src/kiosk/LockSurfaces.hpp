#pragma once
// The lock windows as the kiosk controller drives them: one borderless, always-on-top, full-screen
// window per display showing the lock view. The desktop shell implements it; tests use a fake.
// Thread-safety: main thread only; the events are emitted there.
#include "util/Signal.hpp"

namespace tevorin::kiosk {

class LockSurfaces {
public:
    virtual ~LockSurfaces() = default;
    // Closes any lock windows, then opens one per display now present and raises them above every
    // other window. No displays: none, until displays appear.
    virtual void show() = 0;
    // Puts the open lock windows back on top.
    virtual void raise() = 0;
    virtual void hide() = 0;
    // Displays present now, and how many of them a lock window covers whole.
    virtual int screenCount() const = 0;
    virtual int coveredCount() const = 0;

    // A display was added, removed or resized.
    util::Signal<> onScreensChanged;
    // The application lost the focus to another window.
    util::Signal<> onFocusLost;
    // A lock window stopped covering its display, or covers it again.
    util::Signal<> onCoverageChanged;
};

} // namespace tevorin::kiosk
