/*
 * Keeps the guard's protected settings in the preference store and decides who may change them. A
 * matching password opens a grant of kGrantSeconds on the media clock; once a one-time code secret
 * is stored, a matching code takes the password's place. The lock's end, the PIN, the TLS switch
 * and the admin password then pass through granted() or mayChangeSettings(). A teacher's command
 * is checked by ClassroomAuth against the PIN, then against seenTags_ so it is taken once. Every
 * public method but values() takes mutex_, and the private helpers are only called with it held.
 */
#include "guard/GuardVault.hpp"

#include "core/DeviceIdentity.hpp"
#include "guard/Totp.hpp"
#include "protocol/CommandMessage.hpp"

#include <algorithm>

namespace tevorin::guard {

using protocol::CommandType;

namespace {

// A tag stays in memory until its message could no longer be fresh.
constexpr double kReplayMemorySeconds =
    static_cast<double>((protocol::ClassroomAuth::kMaxWindowDistance + 2) * protocol::ClassroomAuth::kWindowSeconds);

} // namespace

// config_ and auth_ are built over the same store that the vault also reads and writes directly.
GuardVault::GuardVault(platform::PreferenceStore& store, const platform::Clock& clock,
                       std::optional<std::string> launchPIN)
    : store_(store), clock_(clock), config_(store),
      auth_({.pin = std::move(launchPIN), .tls = std::nullopt}, &store, clock) {}

// Reads without taking the mutex. oneTimeCodes only reports whether a secret is stored and never
// hands the secret out.
platform::GuardChannel::Values GuardVault::values() const {
    platform::GuardChannel::Values out;
    out.hasPassword = config_.hasAdminPassword();
    out.locked = config_.isLockPersisted();
    out.pin = auth_.classroomPIN();
    out.tls = store_.boolean(protocol::ClassroomAuth::kTLSPreferenceKey);
    out.deviceID = store_.string(core::kDeviceIDKey);
    out.oneTimeCodes = store_.string(kTotpSecretKey).has_value();
    return out;
}

bool GuardVault::takeOver(const platform::GuardChannel::Legacy& legacy) {
    std::lock_guard lock(mutex_);
    // Once the flag is set, every later offer returns false without being read.
    if (store_.boolean(kTakenOverKey).value_or(false)) return false;
    // Each field is copied only where the vault has none of its own, so an offer never overwrites
    // a stored value. The legacy salt only comes along with a hash that was taken.
    bool stored = true;
    if (legacy.passwordHash && !config_.hasAdminPassword()) {
        stored &= store_.setString(kiosk::KioskConfig::kHashKey, *legacy.passwordHash);
        if (legacy.legacySalt) stored &= store_.setString(kiosk::KioskConfig::kLegacySaltKey, *legacy.legacySalt);
    }
    // A lock in force stays; the user's file cannot end one.
    if (legacy.locked.value_or(false)) stored &= store_.setBool(kiosk::KioskConfig::kLockPersistedKey, true);
    if (legacy.pin && !store_.string(protocol::ClassroomAuth::kPINPreferenceKey))
        stored &= store_.setString(protocol::ClassroomAuth::kPINPreferenceKey, *legacy.pin);
    if (legacy.tls && !store_.boolean(protocol::ClassroomAuth::kTLSPreferenceKey))
        stored &= store_.setBool(protocol::ClassroomAuth::kTLSPreferenceKey, *legacy.tls);
    if (legacy.deviceID && !store_.string(core::kDeviceIDKey))
        stored &= store_.setString(core::kDeviceIDKey, *legacy.deviceID);
    // The flag is set only when every write succeeded, so a failed write leaves the offer open. On
    // a retry the fields already written are skipped by their own checks.
    return stored && store_.setBool(kTakenOverKey, true);
}

GuardVault::Verdict GuardVault::verify(std::string_view password) {
    {
        std::lock_guard lock(mutex_);
        const double now = clock_.mediaSeconds();
        // Attempts 60 seconds or older leave the window. With tries at 0, 10, 20, 30 and 40, a try
        // at 50 is refused; at 60 the entry from 0 drops out and the try is counted.
        while (!wrongAt_.empty() && now - wrongAt_.front() >= 60.0)
            wrongAt_.pop_front();
        if (static_cast<int>(wrongAt_.size()) >= kMaxWrongPasswordsPerMinute) return Verdict::tooManyTries;
        // Counted before the slow check, so parallel tries cannot all slip under the limit.
        wrongAt_.push_back(now);
    }
    // Read outside the lock, so the slow check does not block the other methods. With a secret
    // stored, only a code can match and the password is not tried.
    const auto secret = store_.string(kTotpSecretKey);
    const bool matches = secret ? acceptOneTimeCode(*secret, password) : config_.verify(password);
    std::lock_guard lock(mutex_);
    if (!matches) return Verdict::differs;
    // A match takes back one counted entry, so successful tries do not use up the limit of five.
    if (!wrongAt_.empty()) wrongAt_.pop_back();
    // A later match restarts the grant: it always ends kGrantSeconds after the latest match.
    grantedUntil_ = clock_.mediaSeconds() + kGrantSeconds;
    return Verdict::matches;
}

bool GuardVault::acceptOneTimeCode(const std::string& secret, std::string_view typed) {
    const auto key = totp::base32Decode(secret);
    // A secret that does not decode accepts no code at all.
    if (!key) return false;
    std::lock_guard lock(mutex_);
    // The last used counter comes from the store; a value that does not parse counts as none.
    std::optional<std::uint64_t> last;
    if (const auto stored = store_.string(kTotpLastCounterKey)) {
        try {
            last = std::stoull(*stored);
        } catch (const std::exception&) {
            last.reset();
        }
    }
    // Counted in wall-clock seconds since the epoch, because one-time codes follow the real time
    // shared with the authenticator, not the media clock.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
    const auto counter = totp::accept(*key, typed, totp::counterAt(seconds), last);
    // A code that cannot be marked used is not taken: it could be used again.
    return counter && store_.setString(kTotpLastCounterKey, std::to_string(*counter));
}

bool GuardVault::granted() const {
    // False when no grant was ever given; a grant ends the moment the clock reaches grantedUntil_.
    return grantedUntil_ && clock_.mediaSeconds() < *grantedUntil_;
}

bool GuardVault::mayChangeSettings() const {
    // As long as no admin password is set, anyone may change the protected settings.
    return granted() || !config_.hasAdminPassword();
}

bool GuardVault::verifiedTeacherCommand(const std::optional<std::string>& encoded,
                                        std::initializer_list<CommandType> types) {
    // Without a PIN nothing can be checked, so the command counts as not verified; setLocked
    // treats that case as unverifiable.
    if (!encoded || !auth_.classroomPIN()) return false;
    const auto message = protocol::CommandMessage::parse(*encoded);
    if (!message || !message->authTag()) return false;
    // The type must be one of those asked for, so a tag made for one command cannot authorize
    // another.
    if (std::find(types.begin(), types.end(), message->type()) == types.end()) return false;
    if (!auth_.verify(*message)) return false;
    const double now = clock_.mediaSeconds();
    // Every tag gets the same lifetime when it is added, so the ones at the front run out first.
    while (!seenTags_.empty() && seenTags_.front().second <= now)
        seenTags_.pop_front();
    const auto& tag = *message->authTag();
    if (std::any_of(seenTags_.begin(), seenTags_.end(), [&](const auto& seen) { return seen.first == tag; }))
        return false;
    // A tag is remembered only after all checks passed, so a refused command uses up nothing.
    seenTags_.emplace_back(tag, now + kReplayMemorySeconds);
    return true;
}

bool GuardVault::setAdminPassword(std::string_view password, const std::optional<std::string>& teacherCommand) {
    std::lock_guard lock(mutex_);
    // A non-empty result from checkStrength refuses the password before any permission is looked
    // at.
    if (kiosk::KioskConfig::checkStrength(password)) return false;
    if (teacherCommand) {
        // The tag covers the payload: the password must be the one the teacher sent.
        const auto message = protocol::CommandMessage::parse(*teacherCommand);
        if (!message || message->payload() != std::string(password)) return false;
        // The payload is compared before verification, so a command carrying another password is
        // refused without its tag being recorded.
        if (!verifiedTeacherCommand(teacherCommand, {CommandType::setAdminPassword})) return false;
    } else if (!mayChangeSettings()) {
        return false;
    }
    // setAdminPasswordFromTeacher returns an error when it fails; no error means the password was
    // stored.
    return !config_.setAdminPasswordFromTeacher(password).has_value();
}

GuardVault::LockChange GuardVault::setLocked(bool locked, const std::optional<std::string>& teacherCommand) {
    std::lock_guard lock(mutex_);
    // Locking only ever makes the machine safer: always taken.
    if (locked) {
        const bool already = config_.isLockPersisted();
        config_.setLockPersisted(true);
        return already ? LockChange::accepted : LockChange::lockedAnew;
    }
    // Ending a lock that is not in force is accepted without any check.
    if (!config_.isLockPersisted()) return LockChange::accepted;
    const bool unverifiable = !auth_.classroomPIN();
    // The lock ends with a verified unlock command, a live grant, or no PIN at all. The command is
    // checked first, so its tag is recorded even when a grant alone would do.
    if (!verifiedTeacherCommand(teacherCommand, {CommandType::unlock}) && !granted() && !unverifiable)
        return LockChange::refused;
    config_.setLockPersisted(false);
    // With no PIN and no grant the result is acceptedUnverified. With no PIN inside a grant, or
    // with a verified command, it is accepted.
    return unverifiable && !granted() ? LockChange::acceptedUnverified : LockChange::accepted;
}

bool GuardVault::setClassroomPIN(const std::optional<std::string>& pin) {
    std::lock_guard lock(mutex_);
    return mayChangeSettings() && auth_.setClassroomPIN(pin);
}

bool GuardVault::setTLSEnabled(std::optional<bool> enabled) {
    std::lock_guard lock(mutex_);
    if (!mayChangeSettings()) return false;
    // With no value, the TLS preference is removed from the store itself instead of being set
    // through auth_.
    return enabled ? auth_.setTLSEnabled(*enabled) : store_.remove(protocol::ClassroomAuth::kTLSPreferenceKey);
}

bool GuardVault::setDeviceID(std::string_view id) {
    std::lock_guard lock(mutex_);
    // The machine's identity is made once; a student cannot take another machine's.
    if (store_.string(core::kDeviceIDKey)) return false;
    // An id is taken only when it is 1 to 64 characters long.
    return !id.empty() && id.size() <= 64 && store_.setString(core::kDeviceIDKey, id);
}

bool GuardVault::authorizeQuit(const std::optional<std::string>& teacherCommand) {
    std::lock_guard lock(mutex_);
    // A live grant is checked first, so during a grant the command is not looked at and its tag is
    // not recorded.
    return granted() || verifiedTeacherCommand(teacherCommand, {CommandType::shutdown, CommandType::restart});
}

std::optional<kiosk::KioskError> GuardVault::setAdminPasswordAsRoot(std::string_view password) {
    std::lock_guard lock(mutex_);
    // Root's path skips the strength check and needs no grant.
    return config_.setAdminPasswordFromTeacher(password);
}

bool GuardVault::setOneTimeCodeSecretAsRoot(const std::optional<std::string>& base32) {
    std::lock_guard lock(mutex_);
    // The used counter is cleared first, so a new secret starts with no code marked used. It is
    // cleared even when the new secret is then refused.
    store_.remove(kTotpLastCounterKey);
    if (!base32) return store_.remove(kTotpSecretKey);
    // The secret is stored only when it decodes as base32.
    return totp::base32Decode(*base32) && store_.setString(kTotpSecretKey, *base32);
}

bool GuardVault::setClassroomPINAsRoot(const std::optional<std::string>& pin) {
    std::lock_guard lock(mutex_);
    return auth_.setClassroomPIN(pin);
}

} // namespace tevorin::guard
