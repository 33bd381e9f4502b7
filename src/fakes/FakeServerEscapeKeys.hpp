#pragma once
// Escape keys that only record what was asked of them. Thread-safety: test thread only (tests pump
// the worker executor on the test thread).
#include "platform/ServerEscapeKeys.hpp"

#include <vector>

namespace tevorin::platform::fake {

class FakeServerEscapeKeys final : public ServerEscapeKeys {
public:
    enum class Call { disable, restore };

    bool disable() override {
        calls.push_back(Call::disable);
        if (succeeds) disabled = true;
        return succeeds;
    }
    bool restore() override {
        calls.push_back(Call::restore);
        if (succeeds) disabled = false;
        return succeeds;
    }

    bool succeeds = true;  // the answer of every call
    bool disabled = false; // whether the keys are off now
    std::vector<Call> calls;
};

} // namespace tevorin::platform::fake
