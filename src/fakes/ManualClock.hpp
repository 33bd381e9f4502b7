/*
 * Keeps a wall-clock position and a monotonic position, both in microseconds, in atomics that
 * tests move by hand. advance() moves both by the same rounded amount, while setWall() changes
 * only the wall time, so monotonic readings never jump when the wall time is set.
 */
#pragma once
// A clock that only moves when a test moves it. Thread-safe.
#include "platform/Clock.hpp"

#include <atomic>
#include <cmath>

namespace tevorin::platform::fake {

class ManualClock final : public Clock {
public:
    // Media and uptime clocks share one monotonic position in microseconds.
    explicit ManualClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{},
                         std::uint64_t uptimeMicros = 1'000'000)
        : wallMicros_(std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count()),
          monoMicros_(uptimeMicros) {}

    // The media clock is the same counter read in seconds: the default 1'000'000 µs reads as 1.0.
    double mediaSeconds() const override { return static_cast<double>(monoMicros_.load()) / 1e6; }
    std::uint64_t uptimeMicros() const override { return monoMicros_.load(); }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::time_point(std::chrono::microseconds(wallMicros_.load()));
    }

    void advance(double seconds) {
        // Rounds to the nearest microsecond, so advancing 0.0000015 s moves both clocks by 2 µs.
        auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
        monoMicros_ += static_cast<std::uint64_t>(micros);
        wallMicros_ += micros;
    }
    void setWall(std::chrono::system_clock::time_point wall) {
        wallMicros_ = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    }

private:
    std::atomic<std::int64_t> wallMicros_;
    std::atomic<std::uint64_t> monoMicros_;
};

} // namespace tevorin::platform::fake
