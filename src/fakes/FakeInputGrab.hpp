#pragma once
// An input grab the test controls: how many attempts fail first, and a grab broken from outside.
// Thread-safety: test thread only.
#include "platform/InputGrab.hpp"

#include <string>
#include <utility>
#include <vector>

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
    std::string unavailableReason() const override { return reason; }
    bool showsOwnUnlockPanel() const override { return compositorPanel; }
    std::optional<int> screensCovered() const override {
        return compositorPanel ? std::optional<int>(held ? compositorScreens : 0) : std::nullopt;
    }
    void answerPassword(bool right, const std::string& message) override { answers.emplace_back(right, message); }

    // Test controls and records.
    int failuresLeft = 0;       // attempts that fail before one succeeds
    bool neverGrants = false;   // a session without grabs (Wayland)
    bool held = false;          // cleared by a test to break the grab from outside
    bool takeOverFrees = false; // takeOverGrabs() ends the failures (a menu whose grab it broke)
    int attempts = 0;
    int releases = 0;
    int takeOvers = 0;
    // A compositor's lock: its own emergency panel, the verdicts it was sent, why it cannot lock.
    bool compositorPanel = false;
    std::vector<std::pair<bool, std::string>> answers;
    std::string reason;
    int compositorScreens = 2;
};

} // namespace tevorin::platform::fake
