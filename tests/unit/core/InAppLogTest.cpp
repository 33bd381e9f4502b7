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

} // namespace
