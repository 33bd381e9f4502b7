#pragma once
// A ClassroomAuth over an in-memory store and a manual clock, for protocol and relay tests.
#include "fakes/ManualClock.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "protocol/ClassroomAuth.hpp"

#include <chrono>
#include <cmath>
#include <string>

namespace tevorin::protocol::testing {

// 2025-12-09 19:06:40 UTC as a message timestamp; its window is 58843573.
inline constexpr double kReferenceTimestamp = 787000000.0;

inline std::chrono::system_clock::time_point wallAt(double timestamp) {
    auto micros = std::llround((timestamp + ClassroomAuth::kReferenceDateUnixSeconds) * 1e6);
    return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

struct AuthHarness {
    explicit AuthHarness(ClassroomAuth::LaunchSettings launch = {}, double now = kReferenceTimestamp)
        : clock(wallAt(now)), auth(std::move(launch), &store, clock) {}

    static AuthHarness withPIN(std::string pin) { return AuthHarness({std::move(pin), std::nullopt}); }

    platform::fake::MemoryPreferenceStore store;
    platform::fake::ManualClock clock;
    ClassroomAuth auth;
};

} // namespace tevorin::protocol::testing
