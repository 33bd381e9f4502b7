/*
 * Tests KioskConfig, which stores the admin password hash and the lock-persisted flag in a
 * preference store, or, given a guard channel, leaves both decisions to the guard. Local changes
 * need at least eight user-perceived characters and the current password; teacher changes skip the
 * old password. Legacy salted SHA-256 hashes are upgraded to pbkdf2 on the first match. Store
 * failures and empty hashes leave earlier values in place.
 */
#include "kiosk/KioskConfig.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "fakes/RecordingGuardChannel.hpp"
#include "kiosk/PasswordHasher.hpp"
#include "platform_linux/JsonFilePreferenceStore.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace tevorin::kiosk;
using tevorin::platform::fake::MemoryPreferenceStore;
using tevorin::platform::fake::RecordingGuardChannel;

namespace {

// Each error has a fixed text shown to the user.
TEST(KioskConfig, ErrorTexts) {
    EXPECT_EQ(describe(KioskError::weakPassword), "管理員密碼需至少 8 個字元");
    EXPECT_EQ(describe(KioskError::oldPasswordMismatch), "目前密碼不正確，無法變更");
    EXPECT_EQ(describe(KioskError::hashFailed), "無法產生密碼雜湊");
    EXPECT_EQ(describe(KioskError::storeFailed), "偏好設定無法寫入");
}

struct LengthCase {
    std::string text;
    std::size_t length;
};

// Names a case by its length only, so raw bytes never reach the test output.
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.length << " chars";
}

class PerceivedLength : public ::testing::TestWithParam<LengthCase> {};

// Combining marks, emoji sequences, decomposed Hangul syllables and CRLF count as one character
// each; bytes that are not UTF-8 count one each, so "\xFF\xFE" is 2.
TEST_P(PerceivedLength, CountsCharactersNotBytes) {
    EXPECT_EQ(userPerceivedLength(GetParam().text), GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(Cases, PerceivedLength,
                         ::testing::Values(LengthCase{"1234567", 7}, LengthCase{"教室管理員密碼八", 8},
                                           LengthCase{"e\xCC\x81", 1},                        // e + combining acute
                                           LengthCase{"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1}, // thumbs up + skin tone
                                           LengthCase{"\xF0\x9F\x87\xB9\xF0\x9F\x87\xBC", 1}, // flag
                                           LengthCase{"\xFF\xFE", 2}, LengthCase{"", 0},
                                           // Decomposed Hangul syllables: 각 as three jamo, then 나.
                                           LengthCase{"\u1100\u1161\u11A8\u1102\u1161", 2},
                                           LengthCase{"\u1100\u1161\u11A8", 1},
                                           // Family: man ZWJ woman ZWJ girl.
                                           LengthCase{"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
                                           LengthCase{"\r\n", 1}, LengthCase{"a\u0308\u0301b", 2}));

TEST(KioskConfig, LocalChangeNeedsLengthAndTheOldPassword) {
    MemoryPreferenceStore prefs;
    KioskConfig config(prefs);
    EXPECT_FALSE(config.hasAdminPassword());
    // Seven characters are one short of the minimum of eight; nothing is stored.
    EXPECT_EQ(config.setAdminPassword("1234567", std::nullopt), KioskError::weakPassword);
    EXPECT_FALSE(config.hasAdminPassword());
    // Eight CJK characters are 24 bytes in UTF-8 but count as eight, so they pass.
    EXPECT_EQ(config.setAdminPassword("教室管理員密碼八", std::nullopt), std::nullopt);
    EXPECT_TRUE(config.verify("教室管理員密碼八"));

    // Once a password exists, a change with no old password or a wrong one is refused and the
    // stored one stays.
    EXPECT_EQ(config.setAdminPassword("newpassword", std::nullopt), KioskError::oldPasswordMismatch);
    EXPECT_EQ(config.setAdminPassword("newpassword", std::string("wrong-old")), KioskError::oldPasswordMismatch);
    EXPECT_TRUE(config.verify("教室管理員密碼八"));
    EXPECT_EQ(config.setAdminPassword("newpassword", std::string("教室管理員密碼八")), std::nullopt);
    EXPECT_TRUE(config.verify("newpassword"));
    EXPECT_FALSE(config.verify("教室管理員密碼八"));
}

TEST(KioskConfig, TeacherReplacesWithoutTheOldPassword) {
    MemoryPreferenceStore prefs;
    KioskConfig config(prefs);
    ASSERT_EQ(config.setAdminPassword("first-password", std::nullopt), std::nullopt);
    // The teacher path checks length too but not the old password.
    EXPECT_EQ(config.setAdminPasswordFromTeacher("short"), KioskError::weakPassword);
    EXPECT_TRUE(config.verify("first-password"));
    EXPECT_EQ(config.setAdminPasswordFromTeacher("from-teacher"), std::nullopt);
    EXPECT_TRUE(config.verify("from-teacher"));
    // The stored value is in the modern hash format.
    EXPECT_TRUE(PasswordHasher::isModernHash(*prefs.string(KioskConfig::kHashKey)));
}

TEST(KioskConfig, AStoreThatCannotBeWrittenIsAFailureAndStoresNothing) {
    tevorin::test_support::TempDir dir;
    // The preferences' folder is a regular file, so nothing can be written below it.
    std::ofstream(dir.path() / "tevorin") << "not a folder";
    // The store's folder path runs through a regular file, so every write fails.
    tevorin::platform::linux_impl::JsonFilePreferenceStore prefs(
        (dir.path() / "tevorin" / "preferences.json").string());
    KioskConfig config(prefs);
    EXPECT_EQ(config.setAdminPasswordFromTeacher("from-teacher"), KioskError::storeFailed);
    EXPECT_EQ(config.setAdminPassword("local-password", std::nullopt), KioskError::storeFailed);
    // After both failures no password is stored.
    EXPECT_FALSE(config.hasAdminPassword());
}

TEST(KioskConfig, AnEmptyHashIsNeverStored) {
    MemoryPreferenceStore prefs;
    KioskConfig config(prefs);
    ASSERT_EQ(config.setAdminPasswordFromTeacher("first-password"), std::nullopt);
    // An empty hash is refused as hashFailed and the existing one stays.
    EXPECT_EQ(config.storeHash(""), KioskError::hashFailed);
    EXPECT_TRUE(config.verify("first-password"));
}

// checkStrength and storeHash split the teacher path in two, so a hash made elsewhere can be
// stored; 7 characters fail and 8 pass.
TEST(KioskConfig, TeacherHalvesCheckThenStore) {
    MemoryPreferenceStore prefs;
    KioskConfig config(prefs);
    EXPECT_EQ(KioskConfig::checkStrength("1234567"), KioskError::weakPassword);
    EXPECT_EQ(KioskConfig::checkStrength("12345678"), std::nullopt);
    EXPECT_EQ(config.storeHash(PasswordHasher::makeHash("12345678", 1000)), std::nullopt);
    EXPECT_TRUE(config.verify("12345678"));
}

TEST(KioskConfig, LegacyHashVerifiesOnceThenBecomesModern) {
    MemoryPreferenceStore prefs;
    // SHA-256 of salt "ab" followed by password "c", upper-case hex, salt with blanks around it.
    prefs.setString(KioskConfig::kHashKey, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    prefs.setString(KioskConfig::kLegacySaltKey, " 6162\n");
    KioskConfig config(prefs);
    // A wrong password leaves the legacy salt in place: the upgrade happens only on a match.
    EXPECT_FALSE(config.verify("d"));
    EXPECT_TRUE(prefs.contains(KioskConfig::kLegacySaltKey));
    EXPECT_TRUE(config.verify("c"));
    // On a match the hash is rewritten as pbkdf2-sha256 with 210000 rounds and the salt key
    // removed; the next check uses the new hash.
    EXPECT_TRUE(prefs.string(KioskConfig::kHashKey)->starts_with("pbkdf2-sha256$210000$"));
    EXPECT_FALSE(prefs.contains(KioskConfig::kLegacySaltKey));
    EXPECT_TRUE(config.verify("c"));
}

TEST(KioskConfig, LegacyHashWithoutSaltAndMalformedHashesNeverVerify) {
    MemoryPreferenceStore prefs;
    prefs.setString(KioskConfig::kHashKey, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    KioskConfig config(prefs);
    // Without the salt key a legacy hash never matches.
    EXPECT_FALSE(config.verify("c"));
    // A pbkdf2 value with zero rounds fails every check and is not rewritten.
    prefs.setString(KioskConfig::kHashKey, "pbkdf2-sha256$0$00$00");
    EXPECT_FALSE(config.verify(""));
    EXPECT_EQ(*prefs.string(KioskConfig::kHashKey), "pbkdf2-sha256$0$00$00") << "a bad value is kept";
}

TEST(KioskConfig, LockPersistedFlag) {
    MemoryPreferenceStore prefs;
    KioskConfig config(prefs);
    EXPECT_FALSE(config.isLockPersisted());
    // The flag is kept as a bool under kLockPersistedKey.
    config.setLockPersisted(true);
    EXPECT_TRUE(config.isLockPersisted());
    EXPECT_EQ(prefs.boolean(KioskConfig::kLockPersistedKey), true);
}

} // namespace

namespace {

// Under the guard nothing is decided from the user's store: the password is the guard's to check,
// and the lock's end goes with the teacher's command behind it, once.
TEST(KioskConfigUnderTheGuard, AsksTheGuardAndPassesTheTeachersCommandOn) {
    MemoryPreferenceStore store;
    store.setString(KioskConfig::kHashKey, PasswordHasher::makeHash("users-own-password", 1000));
    RecordingGuardChannel guard;
    // With a guard channel, verify asks the guard and records each request; the hash in the user's
    // store plays no part.
    KioskConfig config(store, &guard);
    EXPECT_FALSE(config.verify("users-own-password"));
    EXPECT_TRUE(config.verify("guards-password"));
    EXPECT_EQ(guard.verified.size(), 2u);

    config.setLockPersisted(true);
    // The teacher's command is held for the next unlock only: the first setLocked(false) carries
    // it and the second carries none.
    config.noteTeacherUnlock(R"({"type":"unlock"})");
    config.setLockPersisted(false);
    config.setLockPersisted(false);
    ASSERT_EQ(guard.locks.size(), 3u);
    EXPECT_EQ(guard.locks[0], std::make_pair(true, std::optional<std::string>()));
    EXPECT_EQ(guard.locks[1], std::make_pair(false, std::optional<std::string>(R"({"type":"unlock"})")));
    EXPECT_EQ(guard.locks[2], std::make_pair(false, std::optional<std::string>())) << "a command was used twice";

    // The password and its command go to the guard; no value back means no error.
    EXPECT_FALSE(config.storeTeacherPassword("teacher-chosen", R"({"type":"setAdminPassword"})").has_value());
    ASSERT_EQ(guard.passwords.size(), 1u);
    EXPECT_EQ(guard.passwords[0].second, R"({"type":"setAdminPassword"})");
    // Under the guard storeHash refuses with storeFailed, and the store keeps the earlier pbkdf2
    // hash.
    EXPECT_EQ(config.storeHash(PasswordHasher::makeHash("x", 1000)), KioskError::storeFailed)
        << "a hash made by the student was stored";
    EXPECT_EQ(store.string(KioskConfig::kHashKey)->rfind("pbkdf2", 0), 0u);
}

} // namespace
