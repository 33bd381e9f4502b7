#pragma once
// Scripted power mechanisms for tests: each mechanism answers as configured and every attempt is
// recorded. Nothing here can touch the machine. Thread-safety: test thread only (tests pump the
// worker executor on the test thread).
#include "platform/PowerControl.hpp"

#include <map>
#include <utility>
#include <vector>

namespace tevorin::platform::fake {

class FakePowerControl final : public PowerControl {
public:
    // Unscripted mechanisms fail with "refused <position in kPowerMechanismOrder>".
    void script(PowerMechanism mechanism, PowerAttemptResult result) { results_[mechanism] = std::move(result); }

    PowerAttemptResult attempt(PowerMechanism mechanism, PowerAction action) override {
        attempts_.emplace_back(mechanism, action);
        auto it = results_.find(mechanism);
        if (it != results_.end()) return it->second;
        return PowerAttemptResult::failure("refused " + std::to_string(static_cast<int>(mechanism)));
    }

    const std::vector<std::pair<PowerMechanism, PowerAction>>& attempts() const { return attempts_; }

private:
    std::map<PowerMechanism, PowerAttemptResult> results_;
    std::vector<std::pair<PowerMechanism, PowerAction>> attempts_;
};

} // namespace tevorin::platform::fake
