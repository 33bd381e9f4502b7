#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226's HOTP): HMAC-SHA-1, 6 digits, 30-second
// steps, so any authenticator app reads the enrolment URI. Codes are accepted within one step of the
// clock, each once.
// Thread-safety: free functions; safe from any thread.
#include "util/ByteOrder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::guard::totp {

inline constexpr int kDigits = 6;
inline constexpr std::int64_t kStepSeconds = 30;
inline constexpr std::size_t kSecretBytes = 20;

// The HOTP value of `counter`, zero-padded to `digits`.
std::string code(const util::Bytes& secret, std::uint64_t counter, int digits = kDigits);
std::uint64_t counterAt(std::int64_t unixSeconds);

// RFC 4648 base32, upper case, without padding; decoding ignores case, blanks and padding.
std::string base32Encode(const util::Bytes& bytes);
std::optional<util::Bytes> base32Decode(std::string_view text);

// The counter a typed code belongs to: within one step of `now`'s, and after `lastUsed`.
std::optional<std::uint64_t> accept(const util::Bytes& secret, std::string_view typed, std::uint64_t now,
                                    std::optional<std::uint64_t> lastUsed);

// otpauth://totp/Tevorin:ACCOUNT?secret=...&issuer=Tevorin&algorithm=SHA1&digits=6&period=30
std::string enrolmentURI(const std::string& base32Secret, std::string_view account);
// The text as a QR code drawn with block characters, light modules as full blocks (a terminal's dark
// background reads as the dark modules), with the quiet zone around it. Empty if it cannot be made.
std::string terminalQRCode(const std::string& text);

} // namespace tevorin::guard::totp
