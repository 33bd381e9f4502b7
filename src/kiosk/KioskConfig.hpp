#pragma once
// The administrator password (stored only as a hash) and the persisted lock flag.
// Thread-safety: stateless apart from the preference store, which is thread-safe.
#include "platform/PreferenceStore.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tevorin::kiosk {

enum class KioskError {
    weakPassword,
    oldPasswordMismatch,
    hashFailed,  // no random salt or no key could be made
    storeFailed, // the preference store refused the write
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

    explicit KioskConfig(platform::PreferenceStore& preferences) : preferences_(preferences) {}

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
    // Upgrades a legacy hash to the modern form on its first successful check.
    bool verify(std::string_view password);

    bool isLockPersisted() const;
    void setLockPersisted(bool locked);

private:
    platform::PreferenceStore& preferences_;
};

} // namespace tevorin::kiosk
