/*
 * Works on raw UTF-8 bytes without decoding them to code points. Trimming matches the exact
 * encodings of ASCII and Unicode spaces from either end. A strict sequence measurer drives both
 * validation and log escaping, and hex conversion maps each byte to two digits and back. All
 * functions are stateless.
 */
#include "util/Text.hpp"

#include <cstdint>
#include <cstdio>

namespace tevorin::text {

namespace {

std::uint8_t byteAt(std::string_view s, std::size_t i) {
    return static_cast<std::uint8_t>(s[i]);
}

bool isAsciiSpace(std::uint8_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}

// Three-byte encodings of U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWideSpace(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    if (a == 0xE1) return b == 0x9A && c == 0x80;
    if (a == 0xE2 && b == 0x80) return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF;
    if (a == 0xE2 && b == 0x81) return c == 0x9F;
    if (a == 0xE3) return b == 0x80 && c == 0x80;
    return false;
}

// U+0085 and U+00A0.
bool isNarrowSpace(std::uint8_t a, std::uint8_t b) {
    return a == 0xC2 && (b == 0x85 || b == 0xA0);
}

std::size_t spaceLengthAt(std::string_view s, std::size_t i) {
    // Needs i < s.size(); left keeps the two- and three-byte checks inside the text.
    std::size_t left = s.size() - i;
    if (isAsciiSpace(byteAt(s, i))) return 1;
    if (left >= 2 && isNarrowSpace(byteAt(s, i), byteAt(s, i + 1))) return 2;
    if (left >= 3 && isWideSpace(byteAt(s, i), byteAt(s, i + 1), byteAt(s, i + 2))) return 3;
    return 0;
}

// Mirrors spaceLengthAt but reads backward from end, which is exclusive and must be at least 1.
std::size_t spaceLengthBefore(std::string_view s, std::size_t end) {
    if (isAsciiSpace(byteAt(s, end - 1))) return 1;
    if (end >= 2 && isNarrowSpace(byteAt(s, end - 2), byteAt(s, end - 1))) return 2;
    if (end >= 3 && isWideSpace(byteAt(s, end - 3), byteAt(s, end - 2), byteAt(s, end - 1))) return 3;
    return 0;
}

// Length of the valid UTF-8 sequence starting at i, 0 when invalid.
std::size_t sequenceLengthAt(std::string_view s, std::size_t i) {
    std::uint8_t lead = byteAt(s, i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // low and high bound only the second byte; every later byte must be a plain continuation byte,
    // 0x80-0xBF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 followed by 80-9F would encode values that fit in two bytes, so after E0 the second
        // byte must be at least A0.
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F; // above U+10FFFF
    } else {
        // C0, C1, F5-FF and bare continuation bytes never start a valid sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, so a trailing "\xE2\x80" gives 0.
    if (s.size() - i < length) return 0;
    std::uint8_t second = byteAt(s, i + 1);
    if (second < low || second > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        std::uint8_t c = byteAt(s, i + k);
        if (c < 0x80 || c > 0xBF) return 0;
    }
    return length;
}

} // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = spaceLengthAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t n = spaceLengthBefore(text, end);
        // Stops the backward scan from crossing begin. For all-space text, begin already sits at
        // the end, so the result is an empty view.
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::string asciiLowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = sequenceLengthAt(bytes, i);
        // Empty text is valid; one bad or truncated sequence fails the whole text.
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string escapeForLogLine(std::string_view text, std::size_t maxBytes) {
    std::string out;
    out.reserve(text.size() < maxBytes ? text.size() : maxBytes);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = sequenceLengthAt(text, i);
        // All ones means copy the sequence as it is; any other value is the code point to escape.
        std::uint32_t escaped = 0xFFFFFFFF;
        if (n == 0) {
            escaped = 0xFFFD; // stray byte: never copy invalid UTF-8 into the log
            n = 1;
        } else if (n == 1 && (byteAt(text, i) < 0x20 || byteAt(text, i) == 0x7F)) {
            escaped = byteAt(text, i);
        } else if (n == 2 && isNarrowSpace(byteAt(text, i), byteAt(text, i + 1)) && byteAt(text, i + 1) == 0x85) {
            escaped = 0x85;
        } else if (n == 3 && byteAt(text, i) == 0xE2 && byteAt(text, i + 1) == 0x80 &&
                   (byteAt(text, i + 2) == 0xA8 || byteAt(text, i + 2) == 0xA9)) {
            // Third byte A8 gives 0x2000 + 0x28 = 0x2028, and A9 gives 0x2029.
            escaped = 0x2000u + (byteAt(text, i + 2) - 0x80u);
        }
        std::string piece;
        if (escaped != 0xFFFFFFFF) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%04X}", static_cast<unsigned>(escaped));
            piece = buffer;
        } else {
            piece.assign(text.substr(i, n));
        }
        if (out.size() + piece.size() > maxBytes) {
            out += kCutMark;
            break;
        }
        out += piece;
        i += n;
    }
    return out;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
    // Odd lengths fail at once; empty text decodes to an empty vector.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

} // namespace tevorin::text
