#include "kiosk/KioskConfig.hpp"

#include "kiosk/PasswordHasher.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>
#include <utility>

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
    case KioskError::guardRefused:
        return "守護程式拒絕變更（教師端設定密碼需先設定教室 PIN）";
    }
    return {};
}

// ICU's character break iterator finds extended grapheme clusters by the current Unicode rules,
// so decomposed Hangul, combining marks, emoji sequences and flags each count once.
std::size_t userPerceivedLength(std::string_view text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    // Invalid UTF-8 reads as one U+FFFD per bad byte, so it still counts.
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                  &ubrk_close);
    if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), utext.get(), &status);
    // A text that cannot be measured counts as empty: the length rule refuses it rather than
    // letting it through unchecked.
    if (U_FAILURE(status)) return 0;
    std::size_t count = 0;
    for (int32_t at = ubrk_next(breaks.get()); at != UBRK_DONE; at = ubrk_next(breaks.get()))
        ++count;
    return count;
}

bool KioskConfig::hasAdminPassword() const {
    return preferences_.string(kHashKey).has_value();
}

std::optional<KioskError> KioskConfig::checkStrength(std::string_view password) {
    if (userPerceivedLength(password) < kMinimumPasswordLength) return KioskError::weakPassword;
    return std::nullopt;
}

std::optional<KioskError> KioskConfig::storeHash(const std::string& hash) {
    // Under the guard no hash is made here: the guard takes passwords only.
    if (guard_) return KioskError::storeFailed;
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
    if (guard_)
        return guard_->setAdminPassword(newPassword, std::nullopt) ? std::nullopt
                                                                   : std::optional(KioskError::storeFailed);
    return storeHash(PasswordHasher::makeHash(newPassword));
}

std::optional<KioskError> KioskConfig::storeTeacherPassword(std::string_view password,
                                                            const std::string& teacherCommand) {
    if (auto error = checkStrength(password)) return error;
    if (guard_)
        return guard_->setAdminPassword(password, teacherCommand) ? std::nullopt
                                                                  : std::optional(KioskError::storeFailed);
    return storeHash(PasswordHasher::makeHash(password));
}

std::optional<KioskError> KioskConfig::setAdminPasswordFromTeacher(std::string_view password) {
    if (auto error = checkStrength(password)) return error;
    return storeHash(PasswordHasher::makeHash(password));
}

bool KioskConfig::verify(std::string_view password) {
    if (guard_) return guard_->verifyAdminPassword(password) == platform::GuardChannel::Verdict::matches;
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

bool KioskConfig::isLockPersisted() const {
    return preferences_.boolean(kLockPersistedKey).value_or(false);
}

void KioskConfig::setLockPersisted(bool locked) {
    if (!guard_) {
        preferences_.setBool(kLockPersistedKey, locked);
        return;
    }
    std::optional<std::string> command;
    if (!locked) {
        std::lock_guard lock(noted_);
        command = std::exchange(teacherUnlock_, std::nullopt);
    }
    guard_->setLocked(locked, command);
}

void KioskConfig::noteTeacherUnlock(std::string command) {
    std::lock_guard lock(noted_);
    teacherUnlock_ = std::move(command);
}

bool KioskConfig::authorizeQuit(const std::optional<std::string>& teacherCommand) {
    return !guard_ || guard_->authorizeQuit(teacherCommand);
}

} // namespace tevorin::kiosk
