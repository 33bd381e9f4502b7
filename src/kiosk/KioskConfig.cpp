#include "kiosk/KioskConfig.hpp"

#include "kiosk/PasswordHasher.hpp"

namespace tevorin::kiosk {

std::string describe(KioskError error) {
    switch (error) {
    case KioskError::weakPassword:
        return "管理員密碼需至少 8 個字元";
    case KioskError::oldPasswordMismatch:
        return "目前密碼不正確，無法變更";
    case KioskError::hashFailed:
        return "無法產生密碼雜湊";
    case KioskError::storeFailed:
        return "偏好設定無法寫入";
    }
    return {};
}

namespace {

// Decodes one code point; malformed bytes count as one character each.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    for (int k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

bool extendsPrevious(char32_t cp) {
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
           (cp >= 0xE0100 && cp <= 0xE01EF) || (cp >= 0x1F3FB && cp <= 0x1F3FF) || cp == 0x200D ||
           (cp >= 0xE0020 && cp <= 0xE007F);
}

} // namespace

std::size_t userPerceivedLength(std::string_view text) {
    std::size_t count = 0;
    std::size_t i = 0;
    bool joinNext = false;
    bool previousWasRegionalIndicator = false;
    while (i < text.size()) {
        const char32_t cp = nextCodePoint(text, i);
        const bool regional = cp >= 0x1F1E6 && cp <= 0x1F1FF;
        if (cp == 0x200D) {
            joinNext = true;
            continue;
        }
        if (extendsPrevious(cp) && count > 0) continue;
        if (joinNext && count > 0) {
            joinNext = false;
            continue;
        }
        joinNext = false;
        if (regional && previousWasRegionalIndicator) {
            // A flag is a pair of regional indicators.
            previousWasRegionalIndicator = false;
            continue;
        }
        previousWasRegionalIndicator = regional;
        ++count;
    }
    return count;
}

bool KioskConfig::hasAdminPassword() const { return preferences_.string(kHashKey).has_value(); }

std::optional<KioskError> KioskConfig::checkStrength(std::string_view password) {
    if (userPerceivedLength(password) < kMinimumPasswordLength) return KioskError::weakPassword;
    return std::nullopt;
}

std::optional<KioskError> KioskConfig::storeHash(const std::string& hash) {
    // An empty hash would lock everyone out: nothing could ever verify against it.
    if (hash.empty()) return KioskError::hashFailed;
    if (!preferences_.setString(kHashKey, hash)) return KioskError::storeFailed;
    // A leftover legacy salt is harmless next to a modern hash, so failing to remove it is not
    // a failure of the change.
    preferences_.remove(kLegacySaltKey);
    return std::nullopt;
}

std::optional<KioskError> KioskConfig::setAdminPassword(std::string_view newPassword,
                                                        const std::optional<std::string>& oldPassword) {
    if (auto error = checkStrength(newPassword)) return error;
    if (hasAdminPassword() && (!oldPassword || !verify(*oldPassword))) return KioskError::oldPasswordMismatch;
    return storeHash(PasswordHasher::makeHash(newPassword));
}

std::optional<KioskError> KioskConfig::setAdminPasswordFromTeacher(std::string_view password) {
    if (auto error = checkStrength(password)) return error;
    return storeHash(PasswordHasher::makeHash(password));
}

bool KioskConfig::verify(std::string_view password) {
    const auto stored = preferences_.string(kHashKey);
    if (!stored) return false;
    if (PasswordHasher::isModernHash(*stored)) return PasswordHasher::verify(password, *stored);
    const auto salt = preferences_.string(kLegacySaltKey);
    if (!salt) return false;
    if (!PasswordHasher::verifyLegacySHA256(password, PasswordHasher::hexDecode(*salt), *stored)) return false;
    // The check itself succeeded; a failed upgrade only leaves the legacy hash for next time.
    (void)storeHash(PasswordHasher::makeHash(password));
    return true;
}

bool KioskConfig::isLockPersisted() const { return preferences_.boolean(kLockPersistedKey).value_or(false); }

void KioskConfig::setLockPersisted(bool locked) { preferences_.setBool(kLockPersistedKey, locked); }

} // namespace tevorin::kiosk
