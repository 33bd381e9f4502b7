#pragma once
// The first backlight device under /sys/class/backlight, set through logind's
// Session.SetBrightness (no root needed for the user's own session) and read from sysfs.
// Thread-safety: call from one thread at a time (the main thread).
#include "platform/BrightnessBackend.hpp"

#include <memory>
#include <string>

namespace tevorin::platform::linux_impl {

class LogindBrightnessBackend final : public BrightnessBackend {
public:
    static constexpr const char* kDefaultRoot = "/sys/class/backlight";

    // Null when no device with a positive max_brightness exists under `root`.
    static std::unique_ptr<LogindBrightnessBackend> discover(const std::string& root = kDefaultRoot);

    std::int32_t setLevel(float level) override;
    std::optional<float> level() const override;

    const std::string& deviceName() const { return device_; }
    long maxBrightness() const { return max_; }

private:
    LogindBrightnessBackend(std::string root, std::string device, long max)
        : root_(std::move(root)), device_(std::move(device)), max_(max) {}

    std::string root_;
    std::string device_;
    long max_;
};

} // namespace tevorin::platform::linux_impl
