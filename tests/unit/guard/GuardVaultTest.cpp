/*
 * Tests GuardVault, which holds the admin password hash, lock flag, classroom PIN and device ID in
 * a preference store, and GuardService, which answers JSON requests on the vault's behalf. The
 * fixture fixes the clock and stores a hash of "right-password". teacher() builds command strings
 * signed with a PIN at the clock's time; the vault checks each one for type, PIN, freshness and
 * earlier use before it acts. The last test adds a LockSigningKey, which the service uses to sign
 * a nonce under a context prefix for the purpose. It signs only when the vault's state allows that
 * purpose.
 */
#include "guard/GuardVault.hpp"
#include "guard/GuardService.hpp"

#include "fakes/ManualClock.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "kiosk/PasswordHasher.hpp"
#include "protocol/CommandMessage.hpp"
#include "support/TempDir.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace tevorin::guard {
namespace {

using platform::GuardChannel;
using protocol::CommandType;
using Verdict = GuardChannel::Verdict;
using LockChange = GuardVault::LockChange;

// The classroom PIN that most tests store and sign their commands with.
constexpr const char* kPIN = "4321";

class GuardVaultTest : public ::testing::Test {
protected:
    // A fixed start time makes signed commands, the wrong-password minute and the grant window
    // reproducible.
    GuardVaultTest() : clock(std::chrono::system_clock::from_time_t(1'800'000'000)) {
        // Few rounds: the checks are the subject here, not the hash's cost.
        store.setString(kiosk::KioskConfig::kHashKey, kiosk::PasswordHasher::makeHash("right-password", 1000));
    }

    // A teacher's command as it arrives, signed with `pin` at the clock's time plus `offset` seconds.
    std::string teacher(CommandType type, const std::string& pin = kPIN, std::optional<std::string> payload = {},
                        double offset = 0) {
        // ClassroomAuth with `pin`, no TLS and the fixture clock; the timestamp is auth.now() plus
        // offset, so -600 dates the command ten minutes back.
        protocol::ClassroomAuth auth({.pin = pin, .tls = std::nullopt}, nullptr, clock);
        return *protocol::CommandMessage(auth, type, "teacher-1", "Teacher", std::move(payload), auth.now() + offset)
                    .encoded();
    }

    platform::fake::ManualClock clock;
    platform::fake::MemoryPreferenceStore store;
};

// Five wrong guesses use up the minute; after 60 seconds a match opens a grant of kGrantSeconds
// for changes that need no command.
TEST_F(GuardVaultTest, WrongPasswordsAreLimitedToFiveAMinuteAndAMatchOpensAShortGrant) {
    store.setString(protocol::ClassroomAuth::kPINPreferenceKey, kPIN);
    store.setBool(kiosk::KioskConfig::kLockPersistedKey, true);
    GuardVault vault(store, clock);
    // Each of the kMaxWrongPasswordsPerMinute guesses is still checked and reported as differs.
    for (int i = 0; i < GuardVault::kMaxWrongPasswordsPerMinute; ++i)
        EXPECT_EQ(vault.verify("guess-" + std::to_string(i)), Verdict::differs);
    // Even the right one is not checked until the minute has passed.
    EXPECT_EQ(vault.verify("right-password"), Verdict::tooManyTries);
    // No match yet, so no grant: with a PIN set, an unlock without a command is refused.
    EXPECT_EQ(vault.setLocked(false, std::nullopt), LockChange::refused);
    // Sixty seconds end the limit, so the right password is checked again.
    clock.advance(60);
    EXPECT_EQ(vault.verify("right-password"), Verdict::matches);
    // The match opened a grant, which lets an unlock without a command through and then a PIN
    // change.
    EXPECT_EQ(vault.setLocked(false, std::nullopt), LockChange::accepted);
    EXPECT_TRUE(vault.setClassroomPIN(std::string("9999")));
    EXPECT_EQ(vault.values().pin, "9999");
    // kGrantSeconds + 1 puts the clock just past the grant, so both changes below are refused.
    clock.advance(GuardVault::kGrantSeconds + 1);
    EXPECT_FALSE(vault.setClassroomPIN(std::string("1111"))) << "the grant outlived its time";
    EXPECT_FALSE(vault.setAdminPassword("another-password", std::nullopt));
}

TEST_F(GuardVaultTest, WithAPinOnlyAFreshSignedUnlockSeenOnceEndsTheLock) {
    store.setString(protocol::ClassroomAuth::kPINPreferenceKey, kPIN);
    GuardVault vault(store, clock);
    // lockedAnew only when the flag actually goes up; setting it again gives accepted.
    EXPECT_EQ(vault.setLocked(true, std::nullopt), LockChange::lockedAnew);
    EXPECT_EQ(vault.setLocked(true, std::nullopt), LockChange::accepted) << "a lock in force is no new lock";

    const auto unlock = teacher(CommandType::unlock);
    struct Case {
        const char* what;
        std::optional<std::string> command;
    };
    // Each command fails one check: present, JSON, type unlock, signing PIN, freshness.
    const std::vector<Case> refused{
        {"no command", std::nullopt},
        {"not JSON", std::string("unlock please")},
        {"another kind of command", teacher(CommandType::lock)},
        {"signed with another PIN", teacher(CommandType::unlock, "0000")},
        {"from long ago", teacher(CommandType::unlock, kPIN, {}, -600)},
    };
    // After each refusal the lock flag is still up.
    for (const auto& c : refused) {
        EXPECT_EQ(vault.setLocked(false, c.command), LockChange::refused) << c.what;
        EXPECT_TRUE(vault.values().locked) << c.what;
    }
    // `unlock` was made before the refused cases, at the same clock time, and is taken.
    EXPECT_EQ(vault.setLocked(false, unlock), LockChange::accepted);
    EXPECT_FALSE(vault.values().locked);
    vault.setLocked(true, std::nullopt);
    // The vault keeps the commands it has used, so the same string after a new lock is refused
    // though it is still fresh.
    EXPECT_EQ(vault.setLocked(false, unlock), LockChange::refused) << "a replayed unlock ended the lock";
    EXPECT_TRUE(vault.values().locked);
}

TEST_F(GuardVaultTest, WithoutAPinTheStudentsWordIsTakenAndMarkedUnverified) {
    GuardVault vault(store, clock);
    vault.setLocked(true, std::nullopt);
    // With no PIN in the store there is nothing to check a command against, so an unlock without
    // one is taken but reported as acceptedUnverified.
    EXPECT_EQ(vault.setLocked(false, std::nullopt), LockChange::acceptedUnverified);
    EXPECT_FALSE(vault.values().locked);
}

TEST_F(GuardVaultTest, TheTeachersPasswordMustBeTheOneItsCommandCarries) {
    store.setString(protocol::ClassroomAuth::kPINPreferenceKey, kPIN);
    GuardVault vault(store, clock);
    // The command's payload names the teacher's password; setAdminPassword compares its first
    // argument with that payload.
    const auto command = teacher(CommandType::setAdminPassword, kPIN, std::string("teacher-chosen"));
    // The mismatch does not use up the command: the same command is taken on the next line.
    EXPECT_FALSE(vault.setAdminPassword("student-chosen", command));
    EXPECT_TRUE(vault.setAdminPassword("teacher-chosen", command));
    EXPECT_EQ(vault.verify("teacher-chosen"), Verdict::matches);
    // Once used, the command is refused even with the right password.
    EXPECT_FALSE(vault.setAdminPassword("teacher-chosen", command)) << "a replayed command was taken";
}

TEST_F(GuardVaultTest, TheUsersOldSettingsAreTakenOverOnceAndNeverAgain) {
    platform::fake::MemoryPreferenceStore empty;
    // A vault on an empty store has no settings of its own, so the first takeOver is taken in
    // full.
    GuardVault vault(empty, clock);
    const auto hash = kiosk::PasswordHasher::makeHash("their-password", 1000);
    EXPECT_TRUE(vault.takeOver({.passwordHash = hash,
                                .legacySalt = std::nullopt,
                                .locked = true,
                                .pin = std::string("2468"),
                                .tls = std::nullopt,
                                .deviceID = std::string("A-DEVICE")}));
    auto values = vault.values();
    EXPECT_TRUE(values.hasPassword);
    EXPECT_TRUE(values.locked);
    EXPECT_EQ(values.pin, "2468");
    EXPECT_EQ(values.deviceID, "A-DEVICE");
    // Later the user's file says whatever the user wrote: ignored.
    EXPECT_FALSE(vault.takeOver({.passwordHash = kiosk::PasswordHasher::makeHash("mine-now", 1000),
                                 .legacySalt = std::nullopt,
                                 .locked = false,
                                 .pin = std::nullopt,
                                 .tls = std::nullopt,
                                 .deviceID = std::string("OTHER")}));
    // The second takeOver changed nothing: the first hash stands, so "mine-now" does not match and
    // the lock stays up.
    EXPECT_EQ(vault.verify("mine-now"), Verdict::differs);
    EXPECT_TRUE(vault.values().locked);
    // The device ID from takeOver is not replaced through setDeviceID either.
    EXPECT_FALSE(vault.setDeviceID("OTHER"));
    EXPECT_EQ(vault.values().deviceID, "A-DEVICE");
}

TEST_F(GuardVaultTest, QuitIsAuthorisedByAMatchOrASignedPowerCommandOnly) {
    store.setString(protocol::ClassroomAuth::kPINPreferenceKey, kPIN);
    GuardVault vault(store, clock);
    // The second argument is a callback taking a string; it is ignored here.
    GuardService service(vault, [](const std::string&) {});
    // A quit with neither a password match nor a command is refused with {"ok":false} and a
    // newline.
    EXPECT_EQ(service.handle(R"({"op":"quit"})"), "{\"ok\":false}\n");
    EXPECT_FALSE(service.quitAuthorized());
    // A signed shutdown command in the "command" field authorises the quit.
    boost::json::object request{{"op", "quit"}, {"command", teacher(CommandType::shutdown)}};
    EXPECT_EQ(service.handle(boost::json::serialize(request)), "{\"ok\":true}\n");
    EXPECT_TRUE(service.quitAuthorized());
    // Empty text, a non-object, a non-string op, a known op without its fields and an unknown op
    // all get the same refusal line.
    for (const char* malformed : {"", "[]", "{\"op\":42}", "{\"op\":\"setLocked\"}", "{\"op\":\"nothing\"}"})
        EXPECT_EQ(service.handle(malformed), "{\"ok\":false}\n") << malformed;
}

// Whether `hexSignature` is the signature of `message` by the public key in `pem`.
bool verifies(const std::string& pem, const std::string& message, const std::string& hexSignature) {
    std::string signature;
    // Decodes two hex characters at a time; a trailing odd character is dropped, and stoi throws
    // on a pair that is not hex.
    for (std::size_t i = 0; i + 1 < hexSignature.size(); i += 2)
        signature += static_cast<char>(std::stoi(hexSignature.substr(i, 2), nullptr, 16));
    // Each OpenSSL object is held with its free function, so every return frees it.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is given, as ed25519 needs, and EVP_DigestVerify checks the whole message at once;
    // a PEM that did not parse gives false.
    return key && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The compositor's lock (run as the user) ends only on the guard's signed word, which the guard
// gives for an unlock only once its own lock flag is down.
TEST_F(GuardVaultTest, TheCompositorsLockGetsTheGuardsProofOnlyForWhatTheGuardDecided) {
    test_support::TempDir dir;
    std::string error;
    // Makes the private key and the public key file, creating etc/ below the temp dir; on failure
    // `error` says why.
    const auto key = LockSigningKey::loadOrMake(dir.file("lock-key.pem"), dir.file("etc/guard-lock.pub"), error);
    ASSERT_TRUE(key) << error;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("lock-key.pem").c_str(), &st), 0);
    // Private key: owner only. Public key: readable by all.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.file("etc/guard-lock.pub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Made once: the next start signs with the same key.
    const auto again = LockSigningKey::loadOrMake(dir.file("lock-key.pem"), dir.file("etc/guard-lock.pub"), error);
    ASSERT_TRUE(again);
    // The same public key means the stored private key was loaded, not made anew.
    EXPECT_EQ(again->publicPEM(), key->publicPEM());

    store.setString(protocol::ClassroomAuth::kPINPreferenceKey, kPIN);
    GuardVault vault(store, clock);
    GuardService service(vault, [](const std::string&) {});
    // The service keeps a pointer to key, which lives until the end of the test.
    service.setLockKey(&*key);
    // 32 lower-case hex characters; the shorter, upper-case and newline-ended forms below are
    // refused.
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    // Sends a signLock request and returns the hex signature, or an empty string when the reply
    // carries none.
    const auto ask = [&](const std::string& purpose, const std::string& n) {
        auto parsed = boost::json::parse(service.handle(boost::json::serialize(boost::json::object{
                                             {"op", "signLock"}, {"purpose", purpose}, {"nonce", n}})))
                          .as_object();
        return parsed.contains("signature") ? std::string(parsed["signature"].as_string()) : std::string();
    };
    ASSERT_EQ(vault.setLocked(true, std::nullopt), LockChange::lockedAnew);
    // The vault is locked, so no unlock proof is given.
    EXPECT_EQ(ask("unlock", nonce), "") << "a proof for an unlock the guard has not taken";
    // A takeover proof is given while locked; it is signed over kTakeOverContext followed by the
    // nonce, so it cannot pass as an unlock proof, which uses kUnlockContext.
    const auto takeOver = ask("takeover", nonce);
    EXPECT_TRUE(verifies(key->publicPEM(), std::string(LockSigningKey::kTakeOverContext) + nonce, takeOver));
    EXPECT_FALSE(verifies(key->publicPEM(), std::string(LockSigningKey::kUnlockContext) + nonce, takeOver))
        << "a take-over's proof unlocks";

    // Only after a signed teacher unlock has lowered the vault's flag is an unlock proof given.
    ASSERT_EQ(vault.setLocked(false, teacher(CommandType::unlock)), LockChange::accepted);
    EXPECT_TRUE(verifies(key->publicPEM(), std::string(LockSigningKey::kUnlockContext) + nonce, ask("unlock", nonce)));
    // Even now a badly formed nonce, an unknown purpose or an empty one gets no signature.
    for (const auto& [purpose, n] :
         std::vector<std::pair<std::string, std::string>>{{"unlock", "short"},
                                                          {"unlock", "0123456789ABCDEF0123456789ABCDEF"},
                                                          {"unlock", nonce + "\n"},
                                                          {"shutdown", nonce},
                                                          {"", nonce}})
        EXPECT_EQ(ask(purpose, n), "") << purpose << " " << n;
}

} // namespace
} // namespace tevorin::guard
