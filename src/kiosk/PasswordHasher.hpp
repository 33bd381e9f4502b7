#pragma once
// Salted PBKDF2-HMAC-SHA256 password hashes in the text form
// "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>", plus the legacy salted SHA-256 check.
// Thread-safety: stateless; safe from any thread.
#include "util/ByteOrder.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tevorin::kiosk {

class PasswordHasher {
public:
    static constexpr std::uint32_t kDefaultIterations = 210000;
    static constexpr std::size_t kSaltLength = 16;
    static constexpr std::size_t kKeyLength = 32;
    static constexpr std::string_view kTag = "pbkdf2-sha256";

    static std::string makeHash(std::string_view password, std::uint32_t iterations = kDefaultIterations);
    static bool verify(std::string_view password, std::string_view storedHash);
    static bool isModernHash(std::string_view stored);
    static bool verifyLegacySHA256(std::string_view password, const util::Bytes& salt, std::string_view storedHex);

    // Trims white space; odd length, a bad digit or empty text give an empty result.
    static util::Bytes hexDecode(std::string_view text);
    // Same length, non-empty, and equal, without an early exit on the first difference.
    static bool constantTimeEquals(const util::Bytes& a, const util::Bytes& b);

private:
    static util::Bytes pbkdf2(std::string_view password, const util::Bytes& salt, std::uint32_t iterations);
};

} // namespace tevorin::kiosk
