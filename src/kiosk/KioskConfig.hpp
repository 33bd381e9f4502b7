#pragma once
// The administrator password (stored only as a hash) and the persisted lock flag. Under the root
// guard both are the guard's: the password is checked and changed there, and the lock's end is
// passed on with the teacher's command behind it.
// Thread-safety: safe from any thread; the stores are thread-safe and the noted command is locked.
#include "platform/GuardChannel.hpp"
#include "platform/PreferenceStore.hpp"

#include <mutex>

#include <optional>
#include <string>
#include <string_view>

namespace tevorin::kiosk {

enum class KioskError {
    weakPassword,
    oldPasswordMismatch,
    hashFailed,   // no random salt or no key could be made
    storeFailed,  // the preference store refused the write
    guardRefused, // the root guard would not take it (no PIN to check the teacher's command by, no password first)
};

// The user-facing description of the error.
std::string describe(KioskError error);

// User-perceived characters: extended grapheme clusters (a decomposed Hangul syllable, a letter
// with its combining marks, an emoji sequence or a flag is one). Invalid bytes count one each.
std::size_t userPerceivedLength(std::string_view utf8);

class KioskConfig {
public:
    static constexpr std::size_t kMinimumPasswordLength = 8;
    static constexpr const char* kHashKey = "kiosk.adminPasswordHash";
    static constexpr const char* kLegacySaltKey = "kiosk.adminPasswordSalt";
    static constexpr const char* kLockPersistedKey = "kiosk.lockPersisted";

    // `guard`: the guard that holds the password and the lock, or null.
    explicit KioskConfig(platform::PreferenceStore& preferences, platform::GuardChannel* guard = nullptr)
        : preferences_(preferences), guard_(guard) {}

    bool hasAdminPassword() const;
    // Local change: the old password is required once one is set. None on success.
    std::optional<KioskError> setAdminPassword(std::string_view newPassword,
                                               const std::optional<std::string>& oldPassword);
    // The teacher's command: replaces any password without asking for it.
    std::optional<KioskError> setAdminPasswordFromTeacher(std::string_view password);

    // The teacher's command in two halves, so the slow hashing can run off the main thread:
    // the length rule first, then a hash from PasswordHasher::makeHash replaces any password.
    static std::optional<KioskError> checkStrength(std::string_view password);
    std::optional<KioskError> storeHash(const std::string& hash);
    // The teacher's password as a whole: hashed and stored here, or handed to the guard with the
    // command it came in (its JSON form), which the guard checks itself.
    std::optional<KioskError> storeTeacherPassword(std::string_view password, const std::string& teacherCommand);
    // Upgrades a legacy hash to the modern form on its first successful check.
    bool verify(std::string_view password);

    bool isLockPersisted() const;
    void setLockPersisted(bool locked);
    // The teacher's "unlock" (its JSON form) the next end of the lock comes from.
    void noteTeacherUnlock(std::string command);
    // Tells the guard this process may end for good: after a matching password, or with the
    // teacher's power command. True without a guard.
    bool authorizeQuit(const std::optional<std::string>& teacherCommand = std::nullopt);
    bool isGuarded() const { return guard_ != nullptr; }

private:
    platform::PreferenceStore& preferences_;
    platform::GuardChannel* guard_;
    std::mutex noted_;
    std::optional<std::string> teacherUnlock_;
};

} // namespace tevorin::kiosk
