#pragma once
// The guard's side of the student's requests: one JSON object per request, one per answer, each on
// one line. Unknown or malformed requests get {"ok":false}. What the vault decides is logged.
// Thread-safety: as the vault; the quit flag is atomic.
#include "guard/GuardUpdater.hpp"
#include "guard/GuardVault.hpp"
#include "guard/LockSigningKey.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace tevorin::guard {

class GuardService {
public:
    using Log = std::function<void(const std::string&)>;
    // A lock flag the vault took: true when the student's lock is going up (`anew`: where there was
    // none), false when it ended.
    using LockChanged = std::function<void(bool locked, bool anew)>;
    GuardService(GuardVault& vault, Log log, LockChanged lockChanged = {})
        : vault_(vault), log_(std::move(log)), lockChanged_(std::move(lockChanged)) {}

    // `peer`: the user the asking student runs as (a release it hands over must be that user's);
    // none owns nothing.
    static constexpr uid_t kNoUser = static_cast<uid_t>(-1);
    std::string handle(std::string_view request, uid_t peer = kNoUser);
    // Releases the student hands over; none: they are refused.
    void setUpdater(GuardUpdater* updater) { updater_ = updater; }
    // Proofs for the compositor's lock; none: asked for none, none is given.
    void setLockKey(const LockSigningKey* key) { lockKey_ = key; }

    // Set by an authorised quit; the loop then does not start the student again.
    bool quitAuthorized() const { return quitAuthorized_.load(); }
    void clearQuit() { quitAuthorized_.store(false); }

private:
    GuardVault& vault_;
    Log log_;
    LockChanged lockChanged_;
    GuardUpdater* updater_ = nullptr;
    const LockSigningKey* lockKey_ = nullptr;
    std::atomic<bool> quitAuthorized_{false};
};

} // namespace tevorin::guard
