#pragma once
// A backlight in memory. Thread-safety: test thread only.
#include "platform/BrightnessBackend.hpp"

#include <vector>

namespace tevorin::platform::fake {

class FakeBrightnessBackend final : public BrightnessBackend {
public:
    std::int32_t setLevel(float level) override {
        levelsSet.push_back(level);
        if (status == 0) storedLevel = level;
        return status;
    }
    std::optional<float> level() const override { return storedLevel; }

    std::int32_t status = 0;          // answer of setLevel
    std::optional<float> storedLevel; // none: unreadable
    std::vector<float> levelsSet;
};

} // namespace tevorin::platform::fake
