/*
 * Pins the classroom PIN authenticator to fixed vectors and walks its rules. Message timestamps
 * count seconds from a reference date, windows are 30-second slices of Unix time, and a tag covers
 * type, sender ID, payload and window under a key derived from the PIN. The PIN and the TLS switch
 * are read from launch settings first, then from the preference store. The gate tests decode wire
 * JSON through the same auth and read back the diagnostic lines it writes. These cover escaping,
 * the ban on '|' in sender IDs and the per-minute cap.
 */
#include "protocol/ClassroomAuth.hpp"

#include "AuthHarness.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "protocol/CommandMessage.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

namespace tevorin::protocol {
namespace {

using testing::AuthHarness;
using testing::kReferenceTimestamp;

// Writes each byte as two lowercase hex digits, so a 32-byte key gives the 64 characters of the
// vectors below; the three-byte buffer holds two digits plus the terminator snprintf always
// writes.
std::string hex(const ClassroomAuth::Key& key) {
    std::string out;
    char buffer[3];
    for (auto byte : key) {
        std::snprintf(buffer, sizeof buffer, "%02x", byte);
        out += buffer;
    }
    return out;
}

// Checking the whole text also fixes the case and the exact length the test name gives.
TEST(ClassroomAuthTest, LabelsAreTheAgreedTwentyOneByteTexts) {
    EXPECT_EQ(ClassroomAuth::kPSKIdentity, "tevorin-classroom-psk");
    EXPECT_EQ(ClassroomAuth::kKeyDerivationLabel, "tevorin-classroom-key");
}

// The expected outputs are fixed texts: any change to key derivation, the window arithmetic or the
// layout of the tag input breaks them. The second tag differs from the first in type, sender and
// payload at once.
TEST(ClassroomAuthTest, ReproducesIndependentVectors) {
    EXPECT_EQ(hex(ClassroomAuth::derivedKeyData("123456")),
              "528721330c7ce4cc5fc9004f50e6e9f08238892c0a2edcc08a67ac541d50a4f4");
    EXPECT_EQ(ClassroomAuth::windowNumber(kReferenceTimestamp), 58843573);
    EXPECT_EQ(
        ClassroomAuth::computeAuthTag(CommandType::lock, "teacher-1", std::nullopt, kReferenceTimestamp, "123456"),
        "mlKs1p5i8Nggfza//Uv8EZd3UQ3z5kPjzIpnqrL1e4Y=");
    EXPECT_EQ(ClassroomAuth::computeAuthTag(CommandType::ping, "T", std::string("42"), kReferenceTimestamp, "123456"),
              "+W+HV3ynkJQMQsBJesJzdwpRWUF1LjTYm3p40mMBy2Y=");
    // Only the window enters the tag: the last second of the same window signs alike.
    double windowStart = 58843573.0 * 30 - ClassroomAuth::kReferenceDateUnixSeconds;
    // windowStart is the first second of window 58843573 on the message clock, and adding 29.999
    // keeps floor((t + reference offset) / 30) at 58843573, so the tag equals the first lock tag
    // above.
    EXPECT_EQ(
        ClassroomAuth::computeAuthTag(CommandType::lock, "teacher-1", std::nullopt, windowStart + 29.999, "123456"),
        "mlKs1p5i8Nggfza//Uv8EZd3UQ3z5kPjzIpnqrL1e4Y=");
}

TEST(ClassroomAuthTest, WindowNumbersFloorAndClamp) {
    // This is the Unix epoch on the message clock, so the window is floor(Unix seconds / 30): 0
    // and 29.5 seconds fall in window 0, and 30 seconds starts window 1.
    constexpr double epoch = -static_cast<double>(ClassroomAuth::kReferenceDateUnixSeconds);
    EXPECT_EQ(ClassroomAuth::windowNumber(epoch), 0);
    EXPECT_EQ(ClassroomAuth::windowNumber(epoch + 29.5), 0);
    EXPECT_EQ(ClassroomAuth::windowNumber(epoch + 30), 1);
    EXPECT_EQ(ClassroomAuth::windowNumber(epoch - 0.5), -1); // before 1970: floor, not truncation
    // Timestamps beyond the int64 range saturate instead of overflowing the conversion, and NaN
    // maps to the minimum, like a huge negative value.
    EXPECT_EQ(ClassroomAuth::windowNumber(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ClassroomAuth::windowNumber(-1e300), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ClassroomAuth::windowNumber(std::numeric_limits<double>::quiet_NaN()),
              std::numeric_limits<std::int64_t>::min());
    // A window before 1970 is written with a leading "-" in the tag input.
    EXPECT_NE(ClassroomAuth::computeAuthTag(CommandType::lock, "t", std::nullopt, epoch - 1, "1"),
              ClassroomAuth::computeAuthTag(CommandType::lock, "t", std::nullopt, epoch + 30, "1"));
}

TEST(ClassroomAuthTest, TimestampsCountFromTheReferenceDate) {
    // The harness starts its manual clock kReferenceTimestamp seconds after the reference date, so
    // now() reads that value back and follows each advance exactly.
    AuthHarness h;
    EXPECT_DOUBLE_EQ(h.auth.now(), kReferenceTimestamp);
    h.clock.advance(1.25);
    EXPECT_DOUBLE_EQ(h.auth.now(), kReferenceTimestamp + 1.25);
}

// fromFields keeps the given tag, computed here for sender teacher-1 under PIN 123456, so the
// timestamp alone decides which window the message was signed for.
CommandMessage signedAt(CommandType type, double timestamp, std::optional<std::string> payload = std::nullopt) {
    return CommandMessage::fromFields(type, "teacher-1", "Mr. Chen", payload, timestamp,
                                      ClassroomAuth::computeAuthTag(type, "teacher-1", payload, timestamp, "123456"));
}

// Message windows relative to the receiver's: within 2 they are checked, beyond that refused.
TEST(ClassroomAuthTest, AcceptsMessagesUpToTwoWindowsAway) {
    auto h = AuthHarness::withPIN("123456");
    // Each offset moves the timestamp by whole 30-second windows, so offset k lands k windows from
    // the receiver's. Offsets -2 to 2 pass, while -4, -3, 3 and 4 are refused even though each
    // carries a correct tag for its own window.
    for (int offset = -4; offset <= 4; ++offset) {
        bool expected = offset >= -2 && offset <= 2;
        EXPECT_EQ(h.auth.verify(signedAt(CommandType::lock, kReferenceTimestamp + 30.0 * offset)), expected) << offset;
    }
}

// The message timestamp stays at the receiver's time and only the tag's window moves: one window
// either side still matches, two does not, although the timestamp itself may be two windows away.
TEST(ClassroomAuthTest, TagOfANeighbouringWindowVerifiesTwoAwayDoesNot) {
    auto h = AuthHarness::withPIN("123456");
    struct Case {
        int tagWindowOffset;
        bool verifies;
    };
    for (auto [offset, verifies] : {Case{-2, false}, Case{-1, true}, Case{0, true}, Case{1, true}, Case{2, false}}) {
        auto tag = ClassroomAuth::computeAuthTag(CommandType::lock, "teacher-1", std::nullopt,
                                                 kReferenceTimestamp + 30.0 * offset, "123456");
        auto message = CommandMessage::fromFields(CommandType::lock, "teacher-1", "Mr. Chen", std::nullopt,
                                                  kReferenceTimestamp, tag);
        EXPECT_EQ(h.auth.verify(message), verifies) << offset;
    }
}

TEST(ClassroomAuthTest, TagCoversTypeSenderAndPayloadButNotName) {
    auto h = AuthHarness::withPIN("123456");
    // Each variant below reuses this timestamp and tag and changes one field.
    auto original = signedAt(CommandType::ping, kReferenceTimestamp, "42");
    ASSERT_TRUE(h.auth.verify(original));
    auto with = [&](CommandType type, std::string id, std::string name, std::optional<std::string> payload) {
        return CommandMessage::fromFields(type, id, name, payload, original.timestamp(), original.authTag());
    };
    // Type, sender ID and payload each enter the tag input, and an absent payload differs from
    // "42", so these four fail; only the sender name lies outside the tag.
    EXPECT_FALSE(h.auth.verify(with(CommandType::pong, "teacher-1", "Mr. Chen", "42")));
    EXPECT_FALSE(h.auth.verify(with(CommandType::ping, "teacher-2", "Mr. Chen", "42")));
    EXPECT_FALSE(h.auth.verify(with(CommandType::ping, "teacher-1", "Mr. Chen", "43")));
    EXPECT_FALSE(h.auth.verify(with(CommandType::ping, "teacher-1", "Mr. Chen", std::nullopt)));
    EXPECT_TRUE(h.auth.verify(with(CommandType::ping, "teacher-1", "Someone Else", "42")));
    // A different PIN, an absent and an empty tag all fail.
    auto other = AuthHarness::withPIN("654321");
    // A receiver whose PIN is 654321 derives another key, so the same tag fails there.
    EXPECT_FALSE(other.auth.verify(original));
    EXPECT_FALSE(h.auth.verify(CommandMessage::fromFields(CommandType::ping, "teacher-1", "Mr. Chen", "42",
                                                          kReferenceTimestamp, std::nullopt)));
    EXPECT_FALSE(h.auth.verify(
        CommandMessage::fromFields(CommandType::ping, "teacher-1", "Mr. Chen", "42", kReferenceTimestamp, "")));
}

TEST(ClassroomAuthTest, AStreamKeyComesFromThePINAndTheNonceOnly) {
    // The nonce is 32 hex digits; the key it yields under PIN 123456 is a fixed expectation.
    const std::string nonce = "00112233445566778899aabbccddeeff";
    const auto key = AuthHarness::withPIN("123456").auth.streamKey(nonce);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(*key), "5c638a624b067492363a0a18703e6b21f48f4f09665d07d896fc664089b18ce1");
    // A change of one digit in the PIN changes the key.
    EXPECT_NE(hex(*AuthHarness::withPIN("123457").auth.streamKey(nonce)), hex(*key));
    EXPECT_EQ(AuthHarness().auth.streamKey(nonce), std::nullopt) << "no PIN, no key";
    // The refused nonces are five characters, 31 digits, 34 characters ending in non-hex, and 130
    // characters; each gives nullopt instead of a key.
    for (const std::string& bad : {std::string("short"), nonce.substr(1), nonce + "zz", std::string(130, 'a')})
        EXPECT_EQ(AuthHarness::withPIN("123456").auth.streamKey(bad), std::nullopt) << bad;
}

TEST(ClassroomAuthTest, WithoutPINEverythingVerifies) {
    AuthHarness h;
    // A receiver without a PIN accepts both an absent tag and a garbage tag at timestamp 0, far
    // outside any window, so freshness is not checked either.
    EXPECT_TRUE(h.auth.verify(
        CommandMessage::fromFields(CommandType::lock, "t", "T", std::nullopt, kReferenceTimestamp, std::nullopt)));
    EXPECT_TRUE(h.auth.verify(CommandMessage::fromFields(CommandType::lock, "t", "T", std::nullopt, 0, "garbage")));
}

// launchPIN is the launch setting and stored is the preference value, with nullopt meaning unset;
// expected is what classroomPIN returns.
struct PINSourceCase {
    const char* name;
    std::optional<std::string> launchPIN;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
};

class ClassroomPINSourceTest : public ::testing::TestWithParam<PINSourceCase> {};

TEST_P(ClassroomPINSourceTest, ReadsLaunchSettingThenStore) {
    const auto& c = GetParam();
    AuthHarness h({c.launchPIN, std::nullopt});
    // The store is written after the auth exists, so classroomPIN must pick the value up then, not
    // only at construction.
    if (c.stored) h.store.setString(ClassroomAuth::kPINPreferenceKey, *c.stored);
    EXPECT_EQ(h.auth.classroomPIN(), c.expected);
    EXPECT_EQ(h.auth.isEnabled(), c.expected.has_value());
}

// Trimming covers spaces, tabs, CR and LF, and the ideographic and no-break spaces. A launch value
// that trims to nothing falls back to the store, and a stored blank counts as no PIN.
INSTANTIATE_TEST_SUITE_P(Sources, ClassroomPINSourceTest,
                         ::testing::Values(PINSourceCase{"Nothing", std::nullopt, std::nullopt, std::nullopt},
                                           PINSourceCase{"ArgumentTrimmed", "  4321 \n", "9999", "4321"},
                                           PINSourceCase{"BlankArgumentFallsBack", "   ", "9999", "9999"},
                                           PINSourceCase{"StoredTrimmed", std::nullopt, "\t 77 \r\n", "77"},
                                           PINSourceCase{"StoredBlankIsNone", std::nullopt, "  ", std::nullopt},
                                           PINSourceCase{"UnicodeSpacesTrimmed",
                                                         "\u3000"
                                                         "55"
                                                         "\u00A0",
                                                         std::nullopt, "55"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClassroomAuthTest, SettingThePINTrimsStoresAndRemoves) {
    AuthHarness h;
    // setClassroomPIN stores the trimmed text and returns true; a blank value removes the key
    // instead of storing an empty PIN.
    EXPECT_TRUE(h.auth.setClassroomPIN(" 777 \n"));
    EXPECT_EQ(h.store.string(ClassroomAuth::kPINPreferenceKey), "777");
    EXPECT_EQ(h.auth.classroomPIN(), "777");
    EXPECT_TRUE(h.auth.setClassroomPIN("   "));
    EXPECT_FALSE(h.store.contains(ClassroomAuth::kPINPreferenceKey));
    h.auth.setClassroomPIN("1");
    // nullopt removes a stored PIN the same way a blank value does.
    h.auth.setClassroomPIN(std::nullopt);
    EXPECT_FALSE(h.store.contains(ClassroomAuth::kPINPreferenceKey));

    // The command line is never stored and hides what is.
    auto cli = AuthHarness::withPIN("cli");
    cli.auth.setClassroomPIN("stored");
    // The store takes the new value, but classroomPIN keeps returning the launch PIN over it.
    EXPECT_EQ(cli.store.string(ClassroomAuth::kPINPreferenceKey), "stored");
    EXPECT_EQ(cli.auth.classroomPIN(), "cli");
}

struct TLSCase {
    const char* name;
    bool pin;
    // launchSwitch and stored are the launch and preference values for TLS, with nullopt meaning
    // unset; pin sets a stored PIN after construction.
    std::optional<bool> launchSwitch;
    std::optional<bool> stored;
    bool expected;
};

class ClassroomTLSTest : public ::testing::TestWithParam<TLSCase> {};

TEST_P(ClassroomTLSTest, Rules) {
    const auto& c = GetParam();
    AuthHarness h({std::nullopt, c.launchSwitch});
    if (c.pin) h.auth.setClassroomPIN("123456");
    if (c.stored) h.store.setBool(ClassroomAuth::kTLSPreferenceKey, *c.stored);
    EXPECT_EQ(h.auth.isTLSEnabled(), c.expected);
}

// Precedence: without a PIN TLS is off whatever else says; otherwise the launch switch, either
// way, beats the stored value, then the stored value decides, and with neither set TLS is on.
INSTANTIATE_TEST_SUITE_P(Rules, ClassroomTLSTest,
                         ::testing::Values(TLSCase{"NoPINNeverTLS", false, true, true, false},
                                           TLSCase{"PINDefaultsOn", true, std::nullopt, std::nullopt, true},
                                           TLSCase{"DisableSwitch", true, false, true, false},
                                           TLSCase{"EnableBeatsStored", true, true, false, true},
                                           TLSCase{"StoredOff", true, std::nullopt, false, false},
                                           TLSCase{"StoredOn", true, std::nullopt, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClassroomAuthTest, SettingTLSStoresABooleanAndIgnoresNonBooleans) {
    AuthHarness h = AuthHarness::withPIN("1");
    h.store.setString(ClassroomAuth::kTLSPreferenceKey, "false"); // not a Boolean: default applies
    EXPECT_TRUE(h.auth.isTLSEnabled());
    // setTLSEnabled replaces the string with a real Boolean, which then takes effect.
    EXPECT_TRUE(h.auth.setTLSEnabled(false));
    EXPECT_EQ(h.store.boolean(ClassroomAuth::kTLSPreferenceKey), false);
    EXPECT_FALSE(h.auth.isTLSEnabled());
}

// The gate runs inside decode; these follow a message from the wire to the diagnostic log.
std::string wire(CommandType type, std::optional<std::string> tag, std::string name = "Mr. Chen") {
    // encoded returns an optional, dereferenced here; these messages have valid UTF-8 and a finite
    // timestamp, which the encoding tests show it needs.
    return *CommandMessage::fromFields(type, "teacher-1", name, std::nullopt, kReferenceTimestamp, tag).encoded();
}

TEST(ClassroomGateTest, WithoutPINAcceptsOrdinaryKindsAndRefusesHighRisk) {
    platform::fake::ScopedDiagCapture capture;
    AuthHarness h;
    // lock is an ordinary kind: without a PIN it decodes and writes nothing to the log.
    EXPECT_TRUE(CommandMessage::decode(wire(CommandType::lock, std::nullopt), h.auth).has_value());
    EXPECT_TRUE(capture.sink().lines().empty());

    // A tag computed under some PIN does not help. A receiver without a PIN refuses the high-risk
    // kinds outright, tagged or not, and logs one line each naming the kind and the sender name.
    auto tag = ClassroomAuth::computeAuthTag(CommandType::deleteAllFiles, "teacher-1", std::nullopt,
                                             kReferenceTimestamp, "123456");
    EXPECT_FALSE(CommandMessage::decode(wire(CommandType::deleteAllFiles, tag), h.auth).has_value());
    EXPECT_FALSE(CommandMessage::decode(wire(CommandType::setAdminPassword, std::nullopt), h.auth).has_value());
    EXPECT_EQ(capture.sink().lines(),
              (std::vector<std::string>{
                  "⚠️ 未設定教室 PIN，已拒絕高風險指令: deleteAllFiles from=Mr. Chen",
                  "⚠️ 未設定教室 PIN，已拒絕高風險指令: setAdminPassword from=Mr. Chen"}));
}

TEST(ClassroomGateTest, WithPINRefusesUnsignedAndAcceptsSignedHighRisk) {
    platform::fake::ScopedDiagCapture capture;
    auto h = AuthHarness::withPIN("123456");
    // With a PIN, even an ordinary kind is refused when it has no tag, and it is logged under a
    // different text than the no-PIN refusal.
    EXPECT_FALSE(CommandMessage::decode(wire(CommandType::ping, std::nullopt), h.auth).has_value());
    EXPECT_EQ(
        capture.sink().lines(),
        std::vector<std::string>{"⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: ping from=Mr. Chen"});

    capture.sink().clear();
    // The constructor taking the auth signs with the configured PIN at the current time, so this
    // high-risk command decodes equal to what was sent and logs nothing.
    CommandMessage sent(h.auth, CommandType::deleteAllFiles, "teacher-1", "Mr. Chen");
    auto received = CommandMessage::decode(*sent.encoded(), h.auth);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, sent);
    EXPECT_TRUE(capture.sink().lines().empty());
}

TEST(ClassroomGateTest, RefusalLinesCannotBeForgedThroughTheSenderName) {
    platform::fake::ScopedDiagCapture capture;
    auto h = AuthHarness::withPIN("123456");
    CommandMessage::decode(wire(CommandType::lock, std::nullopt, "x\n⚠️ fake line"), h.auth);
    CommandMessage::decode(wire(CommandType::lock, std::nullopt, std::string(5000, 'n')), h.auth);
    auto lines = capture.sink().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=x\\u{000A}⚠️ fake line");
    EXPECT_LT(lines[1].size(), 400u);
}

TEST(ClassroomGateTest, SenderIDsHoldingTheTagSeparatorAreRefused) {
    platform::fake::ScopedDiagCapture capture;
    auto h = AuthHarness::withPIN("123456");
    // Both messages have the same tag input "ping|T|a|b|window": the tag of the first would sign the second.
    auto tag = ClassroomAuth::computeAuthTag(CommandType::ping, "T", std::string("a|b"), kReferenceTimestamp, "123456");
    auto genuine = CommandMessage::fromFields(CommandType::ping, "T", "Mr. Chen", "a|b", kReferenceTimestamp, tag);
    EXPECT_TRUE(h.auth.verify(genuine));
    EXPECT_TRUE(CommandMessage::decode(*genuine.encoded(), h.auth).has_value());

    // The forged message reuses the genuine tag: verify refuses it and encoded returns nothing, so
    // it cannot be sent from here.
    auto forged = CommandMessage::fromFields(CommandType::ping, "T|a", "Mr. Chen", "b", kReferenceTimestamp, tag);
    EXPECT_FALSE(h.auth.verify(forged));
    EXPECT_FALSE(forged.encoded()) << "never written";
    // Hand-written wire text carries it anyway. Decode refuses it with and without a PIN, logging
    // the separator refusal once for each receiver.
    const std::string forgedWire = R"({"type":"ping","senderID":"T|a","senderName":"Mr. Chen","payload":"b",)"
                                   R"("timestamp":787000000,"authTag":")" +
                                   tag + R"("})";
    EXPECT_FALSE(CommandMessage::decode(forgedWire, h.auth).has_value());
    AuthHarness withoutPIN;
    EXPECT_FALSE(CommandMessage::decode(forgedWire, withoutPIN.auth).has_value());
    EXPECT_EQ(
        capture.sink().lines(),
        (std::vector<std::string>(2, "⚠️ 拒絕寄件者 ID 含有「|」的控制指令: ping from=Mr. Chen")));

    // computeAuthTag gives an empty string for a sender ID holding '|', so a message built through
    // the signing constructor fails verify, as an empty tag does.
    EXPECT_TRUE(ClassroomAuth::computeAuthTag(CommandType::ping, "T|a", std::string("b"), kReferenceTimestamp, "123456")
                    .empty());
    CommandMessage signedHere(h.auth, CommandType::ping, "T|a", "Mr. Chen", std::string("b"));
    EXPECT_FALSE(h.auth.verify(signedHere));
}

// Refused messages cost a peer nothing: only so many lines of them a minute reach the log, and
// the rest are counted there once the next minute begins.
TEST(ClassroomGateTest, RefusalLinesAreCappedPerMinute) {
    platform::fake::ScopedDiagCapture capture;
    AuthHarness h;
    // Every refusal here is the no-PIN high-risk kind, and five more than the cap arrive within
    // one minute.
    for (int i = 0; i < ClassroomAuth::kMaxRefusalLinesPerMinute + 5; ++i)
        EXPECT_FALSE(CommandMessage::decode(wire(CommandType::deleteAllFiles, std::nullopt), h.auth).has_value());
    EXPECT_EQ(capture.sink().lines().size(), static_cast<std::size_t>(ClassroomAuth::kMaxRefusalLinesPerMinute));
    // Sixty seconds later a new minute has begun. The next refusal first writes a summary with the
    // count of dropped lines, 5, and then its own line.
    h.clock.advance(60);
    EXPECT_FALSE(CommandMessage::decode(wire(CommandType::deleteAllFiles, std::nullopt), h.auth).has_value());
    const auto lines = capture.sink().lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(ClassroomAuth::kMaxRefusalLinesPerMinute) + 2);
    EXPECT_EQ(lines[lines.size() - 2], "另有 5 條拒收訊息記錄未記錄");
    EXPECT_EQ(lines.back(), "⚠️ 未設定教室 PIN，已拒絕高風險指令: deleteAllFiles from=Mr. Chen");
}

} // namespace
} // namespace tevorin::protocol
