#pragma once
// An input grab the test controls: how many attempts fail first, and a grab broken from outside.
// Thread-safety: test thread only.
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
    void takeOverGrabs() override {
        ++takeOvers;
        if (takeOverFrees) failuresLeft = 0;
    }
    bool canEverGrab() const override { return !neverGrants; }

    // Test controls and records.
    int failuresLeft = 0;       // attempts that fail before one succeeds
    bool neverGrants = false;   // a session without grabs (Wayland)
    bool held = false;          // cleared by a test to break the grab from outside
    bool takeOverFrees = false; // takeOverGrabs() ends the failures (a menu whose grab it broke)
    int attempts = 0;
    int releases = 0;
    int takeOvers = 0;
};

} // namespace tevorin::platform::fake
