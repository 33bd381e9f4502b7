/*
 * Checks UpdateChecker's static version helpers. isOlder compares numeric pieces in order,
 * dropping letters and pieces too large to read. Missing trailing pieces compare like zeros, so
 * 1.2 and 1.2.0 are neither older than the other. normalize trims whitespace and removes one
 * leading v or V.
 */
#include "core/UpdateChecker.hpp"

#include <gtest/gtest.h>

using tevorin::core::UpdateChecker;

namespace {

struct OrderCase {
    const char* a;
    const char* b;
    bool older;
};

TEST(UpdateVersion, ComparesTheNumbersPieceByPiece) {
    const OrderCase cases[] = {
        {"1.9.9", "v2.0.0", true},
        {"2.0.0", "1.9.9", false},
        {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false},
        {"1.9", "v1.10", true},
        {"1.3.0", "1.3.0-alpha.2", true}, // the letters go, the 2 stays: [1,3,0] < [1,3,0,2]
        {"1.3.0-alpha.2", "1.3.0.2", false},
        {"", "0.0.1", true},
        {"1.0", "1.0.99999999999999999999999", false}, // a piece too large to read is skipped
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateChecker::isOlder(c.a, c.b), c.older) << c.a << " vs " << c.b;
}

TEST(UpdateVersion, NormalizeIsForLogsOnly) {
    EXPECT_EQ(UpdateChecker::normalize(" V1.2.0\n"), "1.2.0");
    EXPECT_EQ(UpdateChecker::normalize("vv2"), "v2");
    EXPECT_EQ(UpdateChecker::normalize(" \t"), "");
}

} // namespace
