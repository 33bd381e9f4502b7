#include "util/HostPort.hpp"

#include <gtest/gtest.h>

namespace tevorin::util {
namespace {

struct HostPortCase {
    std::string text;
    std::optional<HostPort> expected;
};

void PrintTo(const HostPortCase& c, std::ostream* os) {
    *os << "[" << c.text << "]";
}

class ParseHostPort : public ::testing::TestWithParam<HostPortCase> {};

TEST_P(ParseHostPort, MatchesExpected) {
    EXPECT_EQ(parseHostPort(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHostPort,
    ::testing::Values(HostPortCase{"10.0.0.5:4477", HostPort{"10.0.0.5", 4477}},
                      HostPortCase{"[fe80::1]:4477", HostPort{"fe80::1", 4477}},
                      HostPortCase{"fe80::1:4477", HostPort{"fe80::1", 4477}}, HostPortCase{"[fe80::1]", std::nullopt},
                      HostPortCase{"host:", std::nullopt}, HostPortCase{":4477", std::nullopt},
                      HostPortCase{"host:0", std::nullopt}, HostPortCase{" \thost:80 \n", HostPort{"host", 80}},
                      HostPortCase{"host:+80", HostPort{"host", 80}}, HostPortCase{"host: 80", std::nullopt},
                      HostPortCase{"[fe80::1:4477", HostPort{"[fe80::1", 4477}},
                      HostPortCase{"[]:4477", HostPort{"", 4477}}, HostPortCase{"[::1]x4477", std::nullopt},
                      HostPortCase{"", std::nullopt}, HostPortCase{"host", std::nullopt}));

} // namespace
} // namespace tevorin::util

namespace tevorin::util {
namespace {

TEST(HostPortText, BracketsIPv6AndReadsBack) {
    for (const HostPort& address : {HostPort{"10.0.0.5", 4477}, HostPort{"fe80::1", 80}, HostPort{"host", 1}}) {
        EXPECT_EQ(parseHostPort(toText(address)), address) << toText(address);
    }
    EXPECT_EQ(toText({"fe80::1", 80}), "[fe80::1]:80");
}

} // namespace
} // namespace tevorin::util
