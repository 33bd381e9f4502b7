#pragma once
// Injected time sources. Components never read the system clocks directly, so tests drive time.
// Thread-safety: implementations are safe to call from any thread.
#include <chrono>
#include <cstdint>

namespace tevorin::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic media clock in seconds (durations, sync, throttles).
    virtual double mediaSeconds() const = 0;
    // Monotonic uptime in microseconds: the sender clock of media timestamps.
    virtual std::uint64_t uptimeMicros() const = 0;
    // Wall clock, for message timestamps and log lines.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

class SystemClock final : public Clock {
public:
    double mediaSeconds() const override;
    std::uint64_t uptimeMicros() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    // The process's one real clock; stateless, so sharing it is harmless.
    static const SystemClock& instance();
};

} // namespace tevorin::platform
