#pragma once
// The main display's backlight as a fraction of full brightness. A missing backend means the
// machine has no controllable backlight. Thread-safety: call from one thread (the main thread).
#include <cstdint>
#include <optional>

namespace tevorin::platform {

class BrightnessBackend {
public:
    virtual ~BrightnessBackend() = default;
    // `level` is already clamped to (0, 1]. Returns 0 on success, else a negative error number.
    virtual std::int32_t setLevel(float level) = 0;
    // None when the level cannot be read.
    virtual std::optional<float> level() const = 0;
};

} // namespace tevorin::platform
