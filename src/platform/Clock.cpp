/*
 * Reads the POSIX monotonic, boot-time and system clocks for the one shared SystemClock.
 */
#include "platform/Clock.hpp"

#include <time.h>

namespace tevorin::platform {

double SystemClock::mediaSeconds() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // tv_nsec over 1e9 adds the fraction, so 2 s and 500000000 ns reads as 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::uint64_t SystemClock::uptimeMicros() const {
    // CLOCK_BOOTTIME keeps counting across suspend, like the teacher's uptime clock.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Nanoseconds are truncated to whole microseconds, so 5 s and 123456789 ns gives 5123456.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::chrono::system_clock::time_point SystemClock::wallNow() const {
    return std::chrono::system_clock::now();
}

const SystemClock& SystemClock::instance() {
    static const SystemClock clock;
    return clock;
}

} // namespace tevorin::platform
