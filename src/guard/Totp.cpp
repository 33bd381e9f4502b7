/*
 * Makes and checks one-time codes, and prepares their enrolment. code() packs the counter, takes
 * the HMAC-SHA-1 and truncates it to decimal digits. accept() tries the counters around the
 * current one through code() and compares each in constant time. base32Encode and base32Decode
 * carry the secret as text. enrolmentURI wraps that text in an otpauth URI, and terminalQRCode
 * draws any text as a QR code for a terminal.
 */
#include "guard/Totp.hpp"

#include "kiosk/PasswordHasher.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <qrencode.h>

#include <array>
#include <cctype>
#include <memory>

namespace tevorin::guard::totp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string percentEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // RFC 3986's unreserved characters pass unchanged. Every other byte, including each byte
        // of a UTF-8 character, becomes %XX in upper-case hex; for example, a space becomes %20.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

std::string code(const util::Bytes& secret, std::uint64_t counter, int digits) {
    std::array<unsigned char, 8> message{};
    // The counter is written big-endian, so counter 1 becomes seven zero bytes followed by 0x01.
    for (int i = 7; i >= 0; --i) {
        message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-1 yields 20 bytes. A failed or shorter digest returns an empty string.
    if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(), digest,
             &length) == nullptr ||
        length < 20)
        return {};
    // The last byte's low four bits pick an offset from 0 to 15, so bytes offset through offset+3
    // always lie within the 20. Masking the top bit leaves a 31-bit value.
    const unsigned offset = digest[length - 1] & 0x0F;
    const std::uint32_t binary = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                                 (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
    std::uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i)
        modulus *= 10;
    // With 6 digits the modulus is 1,000,000; a remainder of 4321 becomes "004321" after the zero
    // padding below.
    std::string out = std::to_string(binary % modulus);
    return std::string(static_cast<std::size_t>(digits) - out.size(), '0') + out;
}

std::uint64_t counterAt(std::int64_t unixSeconds) {
    // With 30-second steps, 59 s gives counter 1 and 60 s gives counter 2. Any time before the
    // epoch gives counter 0.
    return unixSeconds < 0 ? 0 : static_cast<std::uint64_t>(unixSeconds / kStepSeconds);
}

std::string base32Encode(const util::Bytes& bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (auto byte : bytes) {
        // Each byte adds 8 pending bits, and each character takes the top 5 of them. Older bits
        // higher in the buffer are masked off by & 31.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Leftover bits are padded with zeros on the right, so one byte gives 2 characters. A 20-byte
    // secret is 160 bits, which is exactly 32 characters with none left over.
    if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::optional<util::Bytes> base32Decode(std::string_view text) {
    util::Bytes out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '=' || c == '-') continue;
        const auto at = kAlphabet.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        if (at == std::string_view::npos) return std::nullopt;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(at);
        bits += 5;
        // Every 8 pending bits make a byte. Fewer than 8 left at the end are dropped, matching the
        // encoder's zero padding.
        if (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    // Text that holds only blanks, padding or dashes decodes to nothing and counts as no secret.
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::uint64_t> accept(const util::Bytes& secret, std::string_view typed, std::uint64_t now,
                                    std::optional<std::uint64_t> lastUsed) {
    if (typed.size() != static_cast<std::size_t>(kDigits)) return std::nullopt;
    for (char c : typed)
        if (c < '0' || c > '9') return std::nullopt;
    const util::Bytes expected(typed.begin(), typed.end());
    // Counters are tried earliest first. The match is returned so the caller can pass it back as
    // lastUsed. Counters at or before lastUsed are skipped, so a code cannot be used twice, and an
    // older code is refused once a newer one has been used.
    for (std::uint64_t counter : {now - 1, now, now + 1}) {
        if (lastUsed && counter <= *lastUsed) continue;
        const auto made = code(secret, counter);
        if (kiosk::PasswordHasher::constantTimeEquals(util::Bytes(made.begin(), made.end()), expected)) return counter;
    }
    return std::nullopt;
}

std::string enrolmentURI(const std::string& base32Secret, std::string_view account) {
    return "otpauth://totp/Tevorin:" + percentEncoded(account) + "?secret=" + base32Secret +
           "&issuer=Tevorin&algorithm=SHA1&digits=" + std::to_string(kDigits) +
           "&period=" + std::to_string(kStepSeconds);
}

std::string terminalQRCode(const std::string& text) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                       &QRcode_free);
    if (!qr) return {};
    constexpr int kQuiet = 2;
    const int width = qr->width;
    const auto dark = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= width || y >= width) return false;
        return (qr->data[y * width + x] & 1) != 0;
    };
    std::string out;
    // Each text row draws two module rows with half blocks: light modules are printed and dark
    // ones are left as background. dark() is false outside the symbol, so the 2-module quiet zone
    // prints as light.
    for (int y = -kQuiet; y < width + kQuiet; y += 2) {
        for (int x = -kQuiet; x < width + kQuiet; ++x) {
            const bool top = !dark(x, y);
            // On a last text row that only covers one module row, the lower half stays empty.
            const bool bottom = y + 1 < width + kQuiet && !dark(x, y + 1);
            out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
        }
        out += '\n';
    }
    return out;
}

} // namespace tevorin::guard::totp
