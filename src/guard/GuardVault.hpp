#pragma once
// What the guard keeps for the machine, in a folder only root can enter: the administrator
// password's hash, the classroom PIN and TLS switch, the persisted lock flag and the device ID.
// It decides itself who may change them: a teacher's command only when its tag, freshness and
// novelty check out with the PIN; the lock's end and the protected settings otherwise only within
// a short while after the administrator password matched; wrong passwords at most five a minute.
// Without a PIN nothing a teacher sends can be checked, so the student's word is taken and the
// lock's end is marked unverified.
// Thread-safety: all members are safe from any thread; verify() runs the slow hash outside the lock.
#include "kiosk/KioskConfig.hpp"
#include "platform/Clock.hpp"
#include "platform/GuardChannel.hpp"
#include "platform/PreferenceStore.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandType.hpp"

#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::guard {

class GuardVault {
public:
    static constexpr int kMaxWrongPasswordsPerMinute = 5;
    // How long a matching password lets the student end the lock or change the protected settings.
    static constexpr double kGrantSeconds = 120;
    static constexpr const char* kTakenOverKey = "guard.takenOver";
    // With a one-time code secret enrolled the password no longer opens the panel or the quit prompt.
    static constexpr const char* kTotpSecretKey = "guard.totpSecret";
    static constexpr const char* kTotpLastCounterKey = "guard.totpLastCounter";

    using Verdict = platform::GuardChannel::Verdict;

    // lockedAnew: locked where it was not; accepted: any other change or none.
    enum class LockChange { lockedAnew, accepted, acceptedUnverified, refused };

    // `launchPIN`: a PIN the student is started with, which then hides the stored one.
    GuardVault(platform::PreferenceStore& store, const platform::Clock& clock,
               std::optional<std::string> launchPIN = std::nullopt);

    platform::GuardChannel::Values values() const;
    // The first offer is stored, later ones are ignored. True when taken.
    bool takeOver(const platform::GuardChannel::Legacy& legacy);

    Verdict verify(std::string_view password);
    bool setAdminPassword(std::string_view password, const std::optional<std::string>& teacherCommand);
    LockChange setLocked(bool locked, const std::optional<std::string>& teacherCommand);
    bool setClassroomPIN(const std::optional<std::string>& pin);
    bool setTLSEnabled(std::optional<bool> enabled);
    bool setDeviceID(std::string_view id);
    bool authorizeQuit(const std::optional<std::string>& teacherCommand);

    // Root, at the guard's command line: no check.
    std::optional<kiosk::KioskError> setAdminPasswordAsRoot(std::string_view password);
    bool setClassroomPINAsRoot(const std::optional<std::string>& pin);
    // Stores the one-time code secret (base32); none removes it, and the password counts again.
    bool setOneTimeCodeSecretAsRoot(const std::optional<std::string>& base32);

private:
    // A teacher's command of one of `types` whose tag and time check out with the PIN and which was
    // not seen before. Without a PIN: false.
    bool verifiedTeacherCommand(const std::optional<std::string>& encoded,
                                std::initializer_list<protocol::CommandType> types);
    bool granted() const;
    // A typed one-time code: each accepted once, within a step of the clock.
    bool acceptOneTimeCode(const std::string& secret, std::string_view typed);
    // Changes to the protected settings: anyone while no password is set, else within a grant.
    bool mayChangeSettings() const;

    platform::PreferenceStore& store_;
    const platform::Clock& clock_;
    kiosk::KioskConfig config_;
    protocol::ClassroomAuth auth_;
    mutable std::mutex mutex_;
    std::deque<double> wrongAt_;
    std::optional<double> grantedUntil_;
    // Tags of accepted teacher commands, with when they stop being fresh anyway.
    std::deque<std::pair<std::string, double>> seenTags_;
};

} // namespace tevorin::guard
