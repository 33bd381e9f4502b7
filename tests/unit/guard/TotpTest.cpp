/*
 * Checks the TOTP helpers against the RFC 6238 SHA-1 vectors with the RFC's 20-byte secret, then
 * the rules accept() keeps for the clock window and reused steps. The last test shows GuardVault
 * checking one-time codes instead of the password once a secret is set as root. It also shows the
 * vault going back to the password when the secret is cleared.
 */
#include "guard/Totp.hpp"
#include "guard/GuardVault.hpp"

#include "fakes/ManualClock.hpp"
#include "fakes/MemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

namespace tevorin::guard {
namespace {

// The RFC's shared secret: these ASCII digits taken as raw bytes.
const util::Bytes kRfcSecret = [] {
    const std::string text = "12345678901234567890";
    return util::Bytes(text.begin(), text.end());
}();

// RFC 6238, appendix B (SHA-1): the eight-digit values, and their last six digits as apps show them.
TEST(Totp, MatchesTheRfcTestVectors) {
    const std::vector<std::pair<std::int64_t, const char*>> vectors{
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    for (const auto& [seconds, expected] : vectors) {
        // counterAt turns seconds into a 30-second step, so 59 seconds is step 1; the six-digit
        // default is the last six of the eight.
        EXPECT_EQ(totp::code(kRfcSecret, totp::counterAt(seconds), 8), expected) << seconds;
        EXPECT_EQ(totp::code(kRfcSecret, totp::counterAt(seconds)), std::string(expected).substr(2)) << seconds;
    }
    EXPECT_EQ(totp::base32Encode(kRfcSecret), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    // Decoding ignores case, spaces and "=" padding; characters outside the base32 alphabet give
    // an empty result.
    EXPECT_EQ(totp::base32Decode("gezd gnbv gy3t qojq gezd gnbv gy3t qojq===="), kRfcSecret);
    EXPECT_FALSE(totp::base32Decode("not base32: 1890"));
    // The label is escaped, so the space in "PC 07" becomes %20.
    EXPECT_EQ(totp::enrolmentURI("ABC", "PC 07"),
              "otpauth://totp/Tevorin:PC%2007?secret=ABC&issuer=Tevorin&algorithm=SHA1&digits=6&period=30");
    EXPECT_FALSE(totp::terminalQRCode("otpauth://totp/Tevorin:x?secret=ABC").empty());
}

TEST(Totp, TakesACodeWithinOneStepOfTheClockAndEachOnce) {
    const std::uint64_t now = 1000;
    const auto at = [](std::uint64_t counter) { return totp::code(kRfcSecret, counter); };
    // accept returns the counter of the step that matched; one step either side of now matches,
    // two steps away does not.
    EXPECT_EQ(totp::accept(kRfcSecret, at(now - 1), now, std::nullopt), now - 1);
    EXPECT_EQ(totp::accept(kRfcSecret, at(now + 1), now, std::nullopt), now + 1);
    EXPECT_FALSE(totp::accept(kRfcSecret, at(now - 2), now, std::nullopt));
    EXPECT_FALSE(totp::accept(kRfcSecret, at(now + 2), now, std::nullopt));
    // The fourth argument is the last counter used; a code at or before it is refused.
    EXPECT_FALSE(totp::accept(kRfcSecret, at(now), now, now)) << "a used code was taken again";
    EXPECT_FALSE(totp::accept(kRfcSecret, at(now - 1), now, now)) << "an older code after a newer one";
    // Only exactly six digits are taken: other lengths, letters and a leading space are refused.
    for (const char* malformed : {"", "12345", "1234567", "12345a", " 123456"})
        EXPECT_FALSE(totp::accept(kRfcSecret, malformed, now, std::nullopt)) << malformed;
}

TEST(Totp, OnceEnrolledTheVaultTakesCodesNotThePassword) {
    platform::fake::ManualClock clock(std::chrono::system_clock::from_time_t(1'800'000'000));
    platform::fake::MemoryPreferenceStore store;
    GuardVault vault(store, clock);
    ASSERT_FALSE(vault.setAdminPasswordAsRoot("right-password"));
    ASSERT_TRUE(vault.setOneTimeCodeSecretAsRoot(totp::base32Encode(kRfcSecret)));
    EXPECT_TRUE(vault.values().oneTimeCodes);
    // With a secret set, the password no longer matches.
    EXPECT_EQ(vault.verify("right-password"), GuardVault::Verdict::differs);
    const auto current = totp::code(kRfcSecret, totp::counterAt(1'800'000'000));
    EXPECT_EQ(vault.verify(current), GuardVault::Verdict::matches);
    // The vault remembers the step it took, so the same code is refused right after.
    EXPECT_EQ(vault.verify(current), GuardVault::Verdict::differs) << "the same code opened twice";
    clock.advance(totp::kStepSeconds);
    // One step later the next step's code is taken.
    EXPECT_EQ(vault.verify(totp::code(kRfcSecret, totp::counterAt(1'800'000'000 + totp::kStepSeconds))),
              GuardVault::Verdict::matches);
    // Clearing the secret brings back the password check.
    ASSERT_TRUE(vault.setOneTimeCodeSecretAsRoot(std::nullopt));
    EXPECT_EQ(vault.verify("right-password"), GuardVault::Verdict::matches);
}

} // namespace
} // namespace tevorin::guard
