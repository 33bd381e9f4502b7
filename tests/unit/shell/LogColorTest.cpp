/*
 * Checks StudentWindowModel::logColor, which colours a log line by the words it contains. Failure
 * words win over success words, success words over informational ones, and any other line is
 * plain. Tone names the expected colour, and colorOf maps it to the theme palette, or to a fixed
 * light blue for info, so the expectations follow the palette.
 */
#include "shell/StudentWindowModel.hpp"
#include "shell/TevorinTheme.hpp"

#include <gtest/gtest.h>

using namespace tevorin::shell;

namespace {

enum class Tone { failure, success, info, plain };

struct ColorCase {
    const char* line;
    Tone tone;
};

// Shows each generated case by its log line in test output.
void PrintTo(const ColorCase& c, std::ostream* os) {
    *os << c.line;
}

QColor colorOf(Tone tone) {
    const auto& theme = TevorinTheme::palette();
    switch (tone) {
    case Tone::failure:
        return theme.studioRedSoft;
    case Tone::success:
        return theme.studioGreen;
    case Tone::info:
        return QColor::fromRgbF(0.4f, 0.75f, 1.0f);
    case Tone::plain:
        return theme.studioTextSecondary;
    }
    return {};
}

class LogColor : public ::testing::TestWithParam<ColorCase> {};

TEST_P(LogColor, FirstMatchingRuleWins) {
    EXPECT_EQ(StudentWindowModel::logColor(QString::fromUtf8(GetParam().line)), colorOf(GetParam().tone));
}

// The empty line and a startup line with a name fall through every rule to plain.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogColor,
    ::testing::Values(ColorCase{"公布服務啟動失敗: address in use", Tone::failure},
                      ColorCase{"解碼錯誤", Tone::failure}, ColorCase{"教師連線已中斷", Tone::failure},
                      // Both a failure word and a success word: failure first.
                      ColorCase{"握手失敗", Tone::failure}, ColorCase{"教師已連線（1 台）", Tone::success},
                      ColorCase{"收到握手（teacher）", Tone::success}, ColorCase{"廣播啟動成功", Tone::success},
                      ColorCase{"教師端開始廣播", Tone::info}, ColorCase{"收到亮度指令：50%", Tone::info},
                      ColorCase{"本機已鎖定", Tone::info}, ColorCase{"Tevorin 學生端已啟動：Alice", Tone::plain},
                      ColorCase{"", Tone::plain}));

// The three colours must stay apart, or the rule above could pass while showing one colour.
TEST(LogColorPalette, TonesAreDistinct) {
    EXPECT_NE(colorOf(Tone::failure), colorOf(Tone::success));
    EXPECT_NE(colorOf(Tone::success), colorOf(Tone::info));
    EXPECT_NE(colorOf(Tone::info), colorOf(Tone::plain));
    EXPECT_NE(colorOf(Tone::failure), colorOf(Tone::plain));
}

} // namespace
