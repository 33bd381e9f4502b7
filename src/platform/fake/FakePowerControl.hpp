#pragma once
// Scripted power mechanisms for tests: each (mechanism, action) answers as configured and every
// attempt is recorded. Nothing here can touch the machine. Thread-safety: test thread only.
#include "platform/PowerControl.hpp"

#include <map>
#include <utility>
#include <vector>

namespace tevorin::platform::fake {

class FakePowerControl final : public PowerControl {
public:
    // Unscripted mechanisms fail with "refused <index>".
    void script(int mechanism, PowerAttemptResult result) { results_[mechanism] = std::move(result); }

    PowerAttemptResult attempt(int mechanism, PowerAction action) override {
        attempts_.emplace_back(mechanism, action);
        auto it = results_.find(mechanism);
        if (it != results_.end()) return it->second;
        return PowerAttemptResult::failure("refused " + std::to_string(mechanism));
    }

    const std::vector<std::pair<int, PowerAction>>& attempts() const { return attempts_; }

private:
    std::map<int, PowerAttemptResult> results_;
    std::vector<std::pair<int, PowerAction>> attempts_;
};

} // namespace tevorin::platform::fake
