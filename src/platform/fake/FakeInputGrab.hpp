#pragma once
// An input grab the test controls: how many attempts fail first, and a grab broken from outside.
#include "platform/InputGrab.hpp"

namespace tevorin::platform::fake {

class FakeInputGrab final : public InputGrab {
public:
    bool tryGrab() override {
        ++attempts;
        if (failuresLeft > 0 || neverGrants) {
            if (failuresLeft > 0) --failuresLeft;
            return false;
        }
        held = true;
        return true;
    }
    void release() override {
        if (held) ++releases;
        held = false;
    }
    bool isHeld() override { return held; }

    // Test controls and records.
    int failuresLeft = 0;     // attempts that fail before one succeeds
    bool neverGrants = false; // a session without grabs (Wayland)
    bool held = false;        // cleared by a test to break the grab from outside
    int attempts = 0;
    int releases = 0;
};

} // namespace tevorin::platform::fake
