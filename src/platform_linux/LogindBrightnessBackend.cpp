/*
 * Picks a backlight device under a sysfs-style directory and drives it. discover lists the entries
 * in sorted name order and keeps the first whose max_brightness reads as a positive number, along
 * with that maximum. setLevel scales a 0..1 fraction to the device's range and asks logind over
 * the system bus to apply it. level reads the brightness file directly and divides it by the
 * stored maximum, so writes go through the bus and reads go through the file.
 */
#include "platform_linux/LogindBrightnessBackend.hpp"

#include "diag/DiagLog.hpp"
#include "platform_linux/SdBusConnection.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tevorin::platform::linux_impl {

namespace {
// Reads the first whitespace-separated integer in the file and ignores any text after it; a
// missing file or non-numeric content gives nullopt.
std::optional<long> readNumber(const std::string& path) {
    std::ifstream in(path);
    long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}
} // namespace

std::unique_ptr<LogindBrightnessBackend> LogindBrightnessBackend::discover(const std::string& root) {
    std::error_code ec;
    std::vector<std::string> names;
    // With the error_code overload, a missing or unreadable root sets ec instead of throwing, so
    // the loop sees no entries and discover returns null.
    for (const auto& item : std::filesystem::directory_iterator(root, ec))
        names.push_back(item.path().filename());
    // "First" in a stable sense: directory order is arbitrary.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // Entries with no readable max_brightness, or with a value of 0, are skipped.
        auto max = readNumber(root + "/" + name + "/max_brightness");
        if (max && *max > 0)
            return std::unique_ptr<LogindBrightnessBackend>(new LogindBrightnessBackend(root, name, *max));
    }
    return nullptr;
}

std::int32_t LogindBrightnessBackend::setLevel(float level) {
    std::string error;
    auto bus = SdBusConnection::open(SdBusConnection::Kind::system, &error);
    if (!bus) {
        diag::DiagLog::log("亮度設定失敗：" + error);
        return -ENOTCONN;
    }
    // Example: level 0.5 with a maximum of 937 gives lround(468.5) = 469, and level 1.0 gives
    // exactly the maximum.
    const auto value = static_cast<std::uint32_t>(std::lround(static_cast<double>(level) * static_cast<double>(max_)));
    int code = 0;
    // "auto" is the caller's own session, which logind lets change its display without root.
    auto reply = bus->call(
        "org.freedesktop.login1", "/org/freedesktop/login1/session/auto", "org.freedesktop.login1.Session",
        "SetBrightness",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ssu", "backlight", device_.c_str(), value); }, &error,
        nullptr, SdBusConnection::kDefaultTimeoutMicros, &code);
    if (!reply) {
        diag::DiagLog::log("亮度設定失敗：" + error);
        // Prefers the negative errno reported by the call and falls back to -EIO when none was
        // given.
        return code < 0 ? code : -EIO;
    }
    return 0;
}

std::optional<float> LogindBrightnessBackend::level() const {
    auto value = readNumber(root_ + "/" + device_ + "/brightness");
    if (!value || *value < 0) return std::nullopt;
    // Example: a reading of 469 with a maximum of 937 gives about 0.5; any reading above the
    // stored maximum is capped at 1.0.
    return std::min(1.0f, static_cast<float>(*value) / static_cast<float>(max_));
}

} // namespace tevorin::platform::linux_impl
