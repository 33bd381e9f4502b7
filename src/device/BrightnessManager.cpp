#include "device/BrightnessManager.hpp"

#include "diag/DiagLog.hpp"

#include <cmath>
#include <string>

namespace tevorin::device {

BrightnessManager::BrightnessManager(platform::BrightnessBackend* backend) : backend_(backend) {
    // These two lines name the platform library the operators know from the original product.
    diag::DiagLog::log(backend_ != nullptr ? "亮度控制已就緒（DisplayServices）"
                                           : "亮度控制不可用（DisplayServices 符號載入失敗）");
}

void BrightnessManager::set(float level) {
    if (backend_ == nullptr) return;
    if (!std::isfinite(level)) {
        diag::DiagLog::log("亮度調整已忽略（數值無效）");
        return;
    }
    if (level <= kMinimumLevel)
        level = kMinimumLevel;
    else if (level > kMaximumLevel)
        level = kMaximumLevel;
    const auto status = backend_->setLevel(level);
    // Float arithmetic on purpose: 0.02f * 100 is exactly 2 in float, but 1.99999... in double.
    const float percent = level * 100.0f;
    diag::DiagLog::log("亮度調整為 " + std::to_string(static_cast<int>(percent)) +
                       "%（result=" + std::to_string(status) + "）");
}

float BrightnessManager::current() const {
    if (backend_ == nullptr) return kMaximumLevel;
    return backend_->level().value_or(kMaximumLevel);
}

} // namespace tevorin::device
