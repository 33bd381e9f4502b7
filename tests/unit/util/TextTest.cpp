#include "util/Text.hpp"

#include <gtest/gtest.h>

namespace tevorin::text {
namespace {

TEST(TextTest, TrimsAsciiAndUnicodeSpaceAndLineBreaks) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"  1234 \r\n", "1234"},
        {"\t\v\f x y \n", "x y"},
        {"\u3000"
         "55"
         "\u3000",
         "55"}, // ideographic space
        {"\u00A0"
         "a"
         "\u2028\u0085",
         "a"}, // no-break space, line separator, next line
        {"\u2003"
         "\u205F"
         "b"
         "\u202F",
         "b"}, // em space, math space, narrow no-break space
        {"   ", ""},
        {"", ""},
        {"\u200B"
         "c",
         "\u200B"
         "c"}, // zero-width space is not white space
        {"中文", "中文"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimWhitespaceAndNewlines(c.in), c.out) << c.in;
}

TEST(TextTest, Utf8ValidationIsStrict) {
    EXPECT_TRUE(isValidUtf8("plain ⚠️ 中文 \U0010FFFF"));
    EXPECT_TRUE(isValidUtf8(std::string_view("\0", 1)));
    for (std::string_view bad :
         {"\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xE4\xB8", "\x80"}) {
        EXPECT_FALSE(isValidUtf8(bad));
    }
}

TEST(TextTest, LogEscapingNeutralisesLineBreaksAndBoundsLength) {
    EXPECT_EQ(escapeForLogLine("Mr. Chen 陳", 64), "Mr. Chen 陳");
    EXPECT_EQ(escapeForLogLine("a\nb\r\u2028", 64), "a\\u{000A}b\\u{000D}\\u{2028}");
    EXPECT_EQ(escapeForLogLine("x\xFFy", 64), "x\\u{FFFD}y");
    // Cut on a character boundary: 陳 is three bytes and does not fit after "ab".
    EXPECT_EQ(escapeForLogLine("ab陳", 4), "ab…");
}

} // namespace
} // namespace tevorin::text
