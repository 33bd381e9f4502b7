/*
 * Resolves the classroom PIN and TLS switch, launch settings before the preference store, and
 * derives keys from the PIN with SHA-256 and HMAC-SHA256. Outgoing messages are tagged for the
 * 30-second window of their timestamp. admit() reads the PIN once, refuses sender IDs containing
 * the separator, then verifies the window distance and the tag, then refuses high-risk types when
 * no PIN is set. Every derived key is wiped by a KeyScrubber when its scope ends. Refusal log
 * lines pass through a shared rate limit.
 */
#include "protocol/ClassroomAuth.hpp"

#include "diag/DiagLog.hpp"
#include "diag/LogRateLimit.hpp"
#include "protocol/CommandMessage.hpp"
#include "util/Text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace tevorin::protocol {

namespace {

// Scrubs the derived key from the stack once a tag is done: it is the TLS key as well.
struct KeyScrubber {
    // A reference, declared after the key it scrubs, so its destructor runs before the key's
    // storage goes.
    ClassroomAuth::Key& key;
    ~KeyScrubber() { OPENSSL_cleanse(key.data(), key.size()); }
};

// The input is "type|senderID|payload|window"; with no payload and window 12345 it ends in
// "||12345", the same as with an empty payload.
std::string tagForWindow(const ClassroomAuth::Key& key, CommandType type, std::string_view senderID,
                         const std::optional<std::string>& payload, std::int64_t window) {
    std::string input;
    // The 24 extra bytes cover the three separators and the 20 characters of the longest int64
    // text, sign included.
    input.reserve(wireName(type).size() + senderID.size() + (payload ? payload->size() : 0) + 24);
    input.append(wireName(type)).append("|").append(senderID).append("|");
    if (payload) input.append(*payload);
    input.append("|").append(std::to_string(window));

    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLength) == nullptr) {
        return {}; // an empty tag never verifies
    }
    // 32 bytes give 44 Base64 characters plus the terminator EVP_EncodeBlock writes.
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int written = EVP_EncodeBlock(base64, mac, static_cast<int>(macLength));
    return std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(written));
}

// An empty expected tag never matches, so a failed HMAC cannot accept an empty received tag;
// CRYPTO_memcmp takes the same time wherever the bytes differ.
bool tagsEqual(const std::string& expected, const std::string& received) {
    if (expected.empty() || expected.size() != received.size()) return false;
    return CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

} // namespace

ClassroomAuth::ClassroomAuth(LaunchSettings launch, platform::PreferenceStore* preferences,
                             const platform::Clock& clock)
    : launch_(std::move(launch)), preferences_(preferences), clock_(clock) {}

// A launch PIN that trims to nothing falls through: "  " from the command line still lets the
// stored PIN apply.
std::optional<std::string> ClassroomAuth::classroomPIN() const {
    if (launch_.pin) {
        auto pin = text::trimWhitespaceAndNewlines(*launch_.pin);
        if (!pin.empty()) return std::string(pin);
    }
    if (!preferences_) return std::nullopt;
    if (auto stored = preferences_->string(kPINPreferenceKey)) {
        auto pin = text::trimWhitespaceAndNewlines(*stored);
        if (!pin.empty()) return std::string(pin);
    }
    return std::nullopt;
}

bool ClassroomAuth::setClassroomPIN(std::optional<std::string_view> pin) {
    // A missing PIN and a whitespace-only PIN both trim to empty, so both remove the stored value.
    auto trimmed = pin ? text::trimWhitespaceAndNewlines(*pin) : std::string_view{};
    if (!preferences_) return false;
    if (trimmed.empty()) return preferences_->remove(kPINPreferenceKey);
    return preferences_->setString(kPINPreferenceKey, trimmed);
}

bool ClassroomAuth::isEnabled() const {
    return classroomPIN().has_value();
}

bool ClassroomAuth::isTLSEnabled() const {
    // Without a PIN, TLS stays off even under a launch switch of true.
    if (!isEnabled()) return false;
    if (launch_.tls) return *launch_.tls;
    if (!preferences_) return true;
    return preferences_->boolean(kTLSPreferenceKey).value_or(true);
}

bool ClassroomAuth::setTLSEnabled(bool enabled) {
    return preferences_ && preferences_->setBool(kTLSPreferenceKey, enabled);
}

double ClassroomAuth::now() const {
    return timestampFrom(clock_.wallNow());
}

// The label and PIN are joined with no separator; the joined copy is wiped once hashed, and the
// caller owns wiping the returned key.
ClassroomAuth::Key ClassroomAuth::derivedKeyData(std::string_view pin) {
    std::string material;
    material.reserve(kKeyDerivationLabel.size() + pin.size());
    material.append(kKeyDerivationLabel).append(pin);
    Key key{};
    SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key.data());
    OPENSSL_cleanse(material.data(), material.size());
    return key;
}

std::optional<ClassroomAuth::Key> ClassroomAuth::streamKey(std::string_view nonce) const {
    const auto pin = classroomPIN();
    if (!pin) return std::nullopt;
    return streamKeyWithPIN(nonce, *pin);
}

std::optional<ClassroomAuth::Key> ClassroomAuth::streamKeyWithPIN(std::string_view nonce, std::string_view pin) {
    // An empty nonce passes this test but fails the length check below.
    const bool hex = std::all_of(nonce.begin(), nonce.end(),
                                 [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (!hex || nonce.size() < 32 || nonce.size() > 128) return std::nullopt;
    Key base = derivedKeyData(pin);
    KeyScrubber scrub{base};
    std::string input;
    input.append(kStreamKeyLabel).append(nonce);
    Key key{};
    unsigned int length = 0;
    // A result shorter than 32 bytes is refused, so a key is only returned when every byte was
    // written.
    if (HMAC(EVP_sha256(), base.data(), static_cast<int>(base.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), key.data(), &length) == nullptr ||
        length != key.size())
        return std::nullopt;
    return key;
}

bool ClassroomAuth::isValidSenderID(std::string_view senderID) {
    return senderID.find(kTagFieldSeparator) == std::string_view::npos;
}

std::string ClassroomAuth::computeAuthTag(CommandType type, std::string_view senderID,
                                          const std::optional<std::string>& payload, double timestamp,
                                          std::string_view pin) {
    // The empty tag never verifies (see tagsEqual).
    if (!isValidSenderID(senderID)) return {};
    Key key = derivedKeyData(pin);
    KeyScrubber scrub{key};
    return tagForWindow(key, type, senderID, payload, windowNumber(timestamp));
}

std::int64_t ClassroomAuth::windowNumber(double timestamp) {
    // Example: timestamp 0 gives 978307200 / 30 = 32610240, 29.9 still gives 32610240, and 30
    // gives 32610241.
    double window =
        std::floor((timestamp + static_cast<double>(kReferenceDateUnixSeconds)) / static_cast<double>(kWindowSeconds));
    // 2^63 is exact as a double; casting anything outside [-2^63, 2^63) would be undefined.
    constexpr double kLimit = 9223372036854775808.0;
    // Every comparison with NaN is false, so NaN takes this branch.
    if (!(window >= -kLimit)) return std::numeric_limits<std::int64_t>::min(); // also NaN
    if (window >= kLimit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(window);
}

double ClassroomAuth::timestampFrom(std::chrono::system_clock::time_point time) {
    // Example: a time 1.5 seconds after the reference date gives micros - 978307200000000 =
    // 1500000, so 1.5; earlier times are negative.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    // Subtract in integers first so the fraction keeps its microseconds.
    auto sinceReference = micros - kReferenceDateUnixSeconds * 1'000'000;
    return static_cast<double>(sinceReference) / 1e6;
}

bool ClassroomAuth::verify(const CommandMessage& message) const {
    return verifyWithPIN(message, classroomPIN());
}

bool ClassroomAuth::verifyWithPIN(const CommandMessage& message, const std::optional<std::string>& pin) const {
    // Without a PIN every message passes here; admit() alone applies the high-risk rule.
    if (!pin) return true;
    const auto& tag = message.authTag();
    if (!tag || tag->empty() || !isValidSenderID(message.senderID())) return false;

    std::int64_t messageWindow = windowNumber(message.timestamp());
    std::int64_t nowWindow = windowNumber(now());
    // Distance in unsigned arithmetic: exact for any two int64 values, never overflows.
    std::uint64_t distance = nowWindow > messageWindow
                                 ? static_cast<std::uint64_t>(nowWindow) - static_cast<std::uint64_t>(messageWindow)
                                 : static_cast<std::uint64_t>(messageWindow) - static_cast<std::uint64_t>(nowWindow);
    if (distance > kMaxWindowDistance) return false;

    Key key = derivedKeyData(*pin);
    KeyScrubber scrub{key};
    // A tag made for the message's own window or either neighbour is accepted.
    for (int offset : {-1, 0, 1}) {
        // Skips the neighbour that would overflow past an int64 limit.
        if ((offset < 0 && messageWindow == std::numeric_limits<std::int64_t>::min()) ||
            (offset > 0 && messageWindow == std::numeric_limits<std::int64_t>::max())) {
            continue;
        }
        auto expected =
            tagForWindow(key, message.type(), message.senderID(), message.payload(), messageWindow + offset);
        if (tagsEqual(expected, *tag)) return true;
    }
    return false;
}

bool ClassroomAuth::admit(const CommandMessage& message) const {
    // One read of the PIN, so the check and the high-risk rule see the same configuration.
    auto pin = classroomPIN();
    // Built only when the limiter lets a line through, so suppressed refusals cost no string work.
    auto describe = [&] {
        return std::string(wireName(message.type())) +
               " from=" + text::escapeForLogLine(message.senderName(), text::kMaxLoggedNetworkTextBytes);
    };
    // Any peer can send refused messages at will: their lines are capped so they cannot wash the
    // diagnostic log away.
    auto refuse = [&](const char* reason) {
        // The limit is judged on clock_.mediaSeconds(), not wall time.
        if (refusalLines_->allow(clock_.mediaSeconds())) diag::DiagLog::log(reason + describe());
        return false;
    };
    // Checked first because verifyWithPIN accepts anything when no PIN is set.
    if (!isValidSenderID(message.senderID())) return refuse("⚠️ 拒絕寄件者 ID 含有「|」的控制指令: ");
    if (!verifyWithPIN(message, pin)) return refuse("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: ");
    // Reached with no PIN only after verification passed trivially: ordinary types are admitted,
    // high-risk ones refused.
    if (!pin && requiresClassroomPIN(message.type()))
        return refuse("⚠️ 未設定教室 PIN，已拒絕高風險指令: ");
    return true;
}

} // namespace tevorin::protocol
