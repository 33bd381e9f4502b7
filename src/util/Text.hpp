#pragma once
// Small text helpers shared by the message readers: trimming as a teacher's free text needs it,
// ASCII case folding for keyword matches, UTF-8 validation before anything goes on the wire.
// Thread-safety: stateless functions, safe from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevorin::text {

// Removes leading and trailing white space and line breaks: ASCII tab to carriage return and
// space, U+0085, and the Unicode space and separator characters (U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). A PIN typed with an ideographic space must still match.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Lower-cases ASCII letters only; every keyword we compare against is ASCII.
std::string asciiLowercase(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hexDigitValue(char c);
// Lower-case hexadecimal, two digits per byte.
std::string hexEncode(std::span<const std::uint8_t> bytes);
// The bytes of an even-length hexadecimal text (either case); none for anything else.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// How much of one piece of network text (a name, a payload) a log line keeps.
inline constexpr std::size_t kMaxLoggedNetworkTextBytes = 256;
// escapeForLogLine marks a cut with this; it may come on top of maxBytes.
inline constexpr std::string_view kCutMark = "…";
// One whole log line (the in-app log's and the diagnostic log's), cut mark included: room for the
// fixed text and a few capped network pieces.
inline constexpr std::size_t kMaxLogLineBytes = 1024;
static_assert(kMaxLogLineBytes > 2 * kMaxLoggedNetworkTextBytes + kCutMark.size());

// Makes text from the network safe for one diagnostic line: control characters and Unicode line
// separators are written as \u{XXXX} escapes, and the text is cut (on a character boundary,
// marked with "…") past maxBytes so a hostile sender cannot forge lines or flood the log.
std::string escapeForLogLine(std::string_view text, std::size_t maxBytes);

} // namespace tevorin::text
