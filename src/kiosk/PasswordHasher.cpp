/*
 * Creates and checks salted PBKDF2-HMAC-SHA256 password strings through OpenSSL, and checks older
 * salted SHA-256 digests. makeHash draws a random salt, derives a key through pbkdf2, and joins
 * tag, iteration count, salt hex and key hex with '$'. verify splits such a string and reparses
 * each field, then reruns pbkdf2 with the stored salt and count. It compares the two keys through
 * constantTimeEquals. A malformed field makes verify return false rather than throw.
 */
#include "kiosk/PasswordHasher.hpp"

#include "util/Text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>

namespace tevorin::kiosk {

namespace {

// Empty pieces are kept, so "a$$b" gives three fields and a trailing '$' adds an empty last field;
// verify counts fields to reject strings with extra or missing separators.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    while (true) {
        auto at = text.find(separator);
        fields.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return fields;
}

} // namespace

util::Bytes PasswordHasher::hexDecode(std::string_view raw) {
    return text::hexDecode(text::trimWhitespaceAndNewlines(raw)).value_or(util::Bytes{});
}

bool PasswordHasher::constantTimeEquals(const util::Bytes& a, const util::Bytes& b) {
    // Rejecting empty input keeps two failures, such as a failed decode and a failed derivation,
    // from counting as a match.
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

util::Bytes PasswordHasher::pbkdf2(std::string_view password, const util::Bytes& salt, std::uint32_t iterations) {
    // OpenSSL takes int lengths and counts, so anything above INT_MAX is refused here rather than
    // truncated by the casts below.
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX) || password.size() > INT_MAX ||
        salt.size() > INT_MAX) {
        return {};
    }
    util::Bytes key(kKeyLength);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1) {
        return {};
    }
    return key;
}

std::string PasswordHasher::makeHash(std::string_view password, std::uint32_t iterations) {
    util::Bytes salt(kSaltLength);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
    const auto key = pbkdf2(password, salt, iterations);
    if (key.empty()) return {};
    // With the default 210000 iterations this gives "pbkdf2-sha256$210000$" followed by 32 hex
    // digits of salt, a '$' and 64 hex digits of key.
    return std::string(kTag) + "$" + std::to_string(iterations) + "$" + text::hexEncode(salt) + "$" +
           text::hexEncode(key);
}

bool PasswordHasher::isModernHash(std::string_view stored) {
    return stored.starts_with(std::string(kTag) + "$");
}

bool PasswordHasher::verify(std::string_view password, std::string_view storedHash) {
    const auto fields = splitKeepingEmpty(storedHash, '$');
    if (fields.size() != 4 || fields[0] != kTag) return false;
    std::string_view count = fields[1];
    // A leading '+' is skipped, so "+1000" parses as 1000; a lone "+" leaves the count empty and
    // fails.
    if (!count.empty() && count.front() == '+') count.remove_prefix(1);
    if (count.empty()) return false;
    std::uint64_t iterations = 0;
    for (char c : count) {
        if (c < '0' || c > '9') return false;
        iterations = iterations * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit accumulator cannot overflow. Counts above
        // INT_MAX still pass here, but pbkdf2 then returns an empty key and the comparison fails.
        if (iterations > UINT32_MAX) return false;
    }
    if (iterations == 0) return false;
    const auto salt = hexDecode(fields[2]);
    const auto expected = hexDecode(fields[3]);
    if (salt.empty() || expected.empty()) return false;
    return constantTimeEquals(pbkdf2(password, salt, static_cast<std::uint32_t>(iterations)), expected);
}

bool PasswordHasher::verifyLegacySHA256(std::string_view password, const util::Bytes& salt,
                                        std::string_view storedHex) {
    // The digest covers the salt bytes followed directly by the password bytes.
    util::Bytes input(salt);
    input.insert(input.end(), password.begin(), password.end());
    util::Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(input.data(), input.size(), digest.data());
    return constantTimeEquals(digest, hexDecode(storedHex));
}

} // namespace tevorin::kiosk
