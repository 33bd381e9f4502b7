#include "core/InAppLog.hpp"

#include <gtest/gtest.h>

namespace {

TEST(InAppLog, KeepsTheNewest200LinesAndNotifiesEachAppend) {
    tevorin::core::InAppLog log;
    std::vector<std::string> seen;
    log.onAppend.connect([&](const std::string& line) { seen.push_back(line); });
    for (int i = 0; i < 205; ++i)
        log.append("line " + std::to_string(i));
    ASSERT_EQ(log.lines().size(), 200u);
    EXPECT_EQ(log.lines().front(), "line 5");
    EXPECT_EQ(log.lines().back(), "line 204");
    EXPECT_EQ(seen.size(), 205u);
    log.clear();
    EXPECT_TRUE(log.lines().empty());
}

// The last guard: whatever a caller builds, a line stays bounded and on one line.
TEST(InAppLog, EveryLineIsBoundedAndEscaped) {
    tevorin::core::InAppLog log;
    std::vector<std::string> seen;
    log.onAppend.connect([&](const std::string& line) { seen.push_back(line); });
    log.append("收到鎖定指令");
    log.append("x\r\n\x1B[2Jforged");
    log.append(std::string(8 << 20, 'B') + "\n");
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0], "收到鎖定指令");
    EXPECT_EQ(log.lines()[1], "x\\u{000D}\\u{000A}\\u{001B}[2Jforged");
    EXPECT_EQ(log.lines()[2].size(), tevorin::core::InAppLog::kMaxLineBytes);
    EXPECT_EQ(seen, std::vector<std::string>(log.lines().begin(), log.lines().end()));
}

} // namespace
