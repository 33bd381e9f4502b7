#pragma once
// The teacher's brightness command: clamps the level, sets the main display's backlight and
// writes one diagnostic line per change. Thread-safety: one thread at a time (the student calls it
// on the device worker, since the backlight is set over D-Bus).
#include "platform/BrightnessBackend.hpp"

namespace tevorin::device {

class BrightnessManager {
public:
    static constexpr float kMinimumLevel = 0.02f; // never fully dark
    static constexpr float kMaximumLevel = 1.0f;

    // `backend` may be null (no controllable backlight); it must outlive the manager. Writes the
    // readiness line to the diagnostic log.
    explicit BrightnessManager(platform::BrightnessBackend* backend);

    // Non-finite levels cannot be clamped: they are refused with a diagnostic line and the
    // backlight is left alone.
    void set(float level);
    // 1.0 when the level cannot be read.
    float current() const;
    void reset() { set(kMaximumLevel); }

private:
    platform::BrightnessBackend* backend_;
};

} // namespace tevorin::device
