/*
 * Exercises PasswordHasher's stored form, four '$'-separated fields (scheme tag, iteration count,
 * salt hex, key hex), against a published PBKDF2 vector, a set of malformed strings that must
 * never verify, the hex decoder, the comparison rule and the salted SHA-256 check.
 */
#include "kiosk/PasswordHasher.hpp"
#include "util/Text.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace util = tevorin::util;
using tevorin::kiosk::PasswordHasher;

namespace {

// PBKDF2-HMAC-SHA256("passwd", "salt", 1 round), first 32 bytes (RFC 7914 section 11).
const std::string kRfcKey = "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
const std::string kSaltHex = "73616c74"; // "salt"

// Equal passwords give different strings because the salt is random: 32 hex digits of salt and 64
// of key; with no count given, 210000 iterations are written.
TEST(PasswordHasher, MakeHashFormatAndRandomSalt) {
    const auto a = PasswordHasher::makeHash("correct horse", 1000);
    const auto b = PasswordHasher::makeHash("correct horse", 1000);
    EXPECT_TRUE(std::regex_match(a, std::regex("pbkdf2-sha256\\$1000\\$[0-9a-f]{32}\\$[0-9a-f]{64}"))) << a;
    EXPECT_NE(a, b);
    EXPECT_TRUE(PasswordHasher::verify("correct horse", a));
    EXPECT_TRUE(PasswordHasher::verify("correct horse", b));
    EXPECT_FALSE(PasswordHasher::verify("correct horsE", a));
    EXPECT_TRUE(PasswordHasher::makeHash("x").starts_with("pbkdf2-sha256$210000$"));
}

// The count is read from the string, so the same key under 2 iterations fails; upper-case key hex
// is accepted.
TEST(PasswordHasher, VerifiesAgainstTheStandardVectorWithTheStoredIterationCount) {
    EXPECT_TRUE(PasswordHasher::verify("passwd", "pbkdf2-sha256$1$" + kSaltHex + "$" + kRfcKey));
    EXPECT_TRUE(PasswordHasher::verify(
        "passwd", "pbkdf2-sha256$1$" + kSaltHex + "$" +
                      std::string("55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC")));
    EXPECT_FALSE(PasswordHasher::verify("passwd", "pbkdf2-sha256$2$" + kSaltHex + "$" + kRfcKey));
}

class MalformedHash : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedHash, NeverVerifies) {
    EXPECT_FALSE(PasswordHasher::verify("passwd", GetParam())) << GetParam();
}

// Rejected: zero, empty or non-numeric counts, 4294967296, which no 32-bit count can hold, an
// extra field, another scheme, empty or non-hex salt, an empty or 62-digit key, the empty string
// and bare separators.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedHash,
                         ::testing::Values("pbkdf2-sha256$0$73616c74$" + kRfcKey, "pbkdf2-sha256$$73616c74$" + kRfcKey,
                                           "pbkdf2-sha256$1$73616c74$" + kRfcKey + "$extra",
                                           "pbkdf2-sha1$1$73616c74$" + kRfcKey, "pbkdf2-sha256$1$$" + kRfcKey,
                                           "pbkdf2-sha256$1$7361zz74$" + kRfcKey, "pbkdf2-sha256$1$73616c74$",
                                           "pbkdf2-sha256$1$73616c74$" + kRfcKey.substr(0, 62),
                                           "pbkdf2-sha256$4294967296$73616c74$" + kRfcKey,
                                           "pbkdf2-sha256$1x$73616c74$" + kRfcKey, "", "$$$"));

// hexDecode trims surrounding whitespace and accepts mixed case, and returns empty for odd length,
// a non-hex digit or empty input, so empty means failure.
TEST(PasswordHasher, HexCodec) {
    EXPECT_EQ(tevorin::text::hexEncode(util::Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(PasswordHasher::hexDecode(" 00AbfF\n"), (util::Bytes{0x00, 0xab, 0xff}));
    EXPECT_TRUE(PasswordHasher::hexDecode("abc").empty());
    EXPECT_TRUE(PasswordHasher::hexDecode("0g").empty());
    EXPECT_TRUE(PasswordHasher::hexDecode("").empty());
}

TEST(PasswordHasher, ConstantTimeEqualsRules) {
    EXPECT_TRUE(PasswordHasher::constantTimeEquals({1, 2}, {1, 2}));
    EXPECT_FALSE(PasswordHasher::constantTimeEquals({1, 2}, {1, 3}));
    EXPECT_FALSE(PasswordHasher::constantTimeEquals({1, 2}, {1, 2, 3}));
    // Two empty inputs compare unequal, so a failed decode can never match another.
    EXPECT_FALSE(PasswordHasher::constantTimeEquals({}, {}));
}

TEST(PasswordHasher, LegacySaltedSHA256) {
    // Salt bytes then password bytes: "" and "ab" + "c" give the well-known SHA-256 digests.
    EXPECT_TRUE(
        PasswordHasher::verifyLegacySHA256("", {}, "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707"));
    EXPECT_TRUE(PasswordHasher::verifyLegacySHA256("c", util::Bytes{'a', 'b'},
                                                   "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    // Changing one salt byte breaks the match.
    EXPECT_FALSE(PasswordHasher::verifyLegacySHA256(
        "c", util::Bytes{'a', 'x'}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

} // namespace
