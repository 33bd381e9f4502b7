#pragma once
// Waits for a student's --snapshot PNG to show a colour at its centre, for tests that stream a
// solid colour and look at what a person would see.
#include "support/PngRead.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tevorin::test_support {

// Polls the file until its centre pixel is within `tolerance` of `rgb` on every channel, or the
// deadline passes.
inline bool snapshotShowsColour(const std::string& path, std::array<int, 3> rgb, std::chrono::milliseconds timeout,
                                int tolerance = 12) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto picture = readPng(path)) {
            const auto at = picture->rgbAt(picture->width / 2, picture->height / 2);
            bool near = true;
            for (std::size_t c = 0; c < 3; ++c)
                near = near && std::abs(at[c] - rgb[c]) <= tolerance;
            if (near) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace tevorin::test_support
