/*
 * Table-driven tests for parsing host:port text, for turning an address back into text, and for
 * reducing host spellings to one normalized key with a loopback-or-unspecified check. The parse
 * cases pin down edge cases, not only valid inputs: bracketed and unbracketed IPv6, missing parts,
 * port 0, signs and whitespace.
 */
#include "util/HostPort.hpp"

#include <gtest/gtest.h>

namespace tevorin::util {
namespace {

struct HostPortCase {
    // An expected value of nullopt means the text must be rejected.
    std::string text;
    std::optional<HostPort> expected;
};

// The brackets make leading and trailing whitespace visible in gtest output.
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
        // Whatever toText writes, parseHostPort must read back as the same address.
        EXPECT_EQ(parseHostPort(toText(address)), address) << toText(address);
    }
    // Hosts containing colons are bracketed so the port separator stays unambiguous.
    EXPECT_EQ(toText({"fe80::1", 80}), "[fe80::1]:80");
}

} // namespace
} // namespace tevorin::util

namespace tevorin::util {
namespace {

struct NormalizeCase {
    const char* host;
    const char* normalized;
    // Expected result of isLoopbackOrUnspecifiedAddress on the normalized host.
    bool loopbackOrUnspecified;
};

class NormalizeHostTest : public ::testing::TestWithParam<NormalizeCase> {};

// Every spelling the resolver would take for one address compares equal.
TEST_P(NormalizeHostTest, GivesOneKeyPerTarget) {
    EXPECT_EQ(normalizeHost(GetParam().host), GetParam().normalized);
    EXPECT_EQ(isLoopbackOrUnspecifiedAddress(normalizeHost(GetParam().host)), GetParam().loopbackOrUnspecified);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, NormalizeHostTest,
    ::testing::Values(NormalizeCase{" 10.0.0.9\n", "10.0.0.9", false}, NormalizeCase{"[10.0.0.9]", "10.0.0.9", false},
                      NormalizeCase{"Teacher.LOCAL.", "teacher.local", false},
                      NormalizeCase{"[FE80::0:1%eth0]", "fe80::1", false},
                      NormalizeCase{"::ffff:10.0.0.9", "10.0.0.9", false}, NormalizeCase{"127.1", "127.0.0.1", true},
                      NormalizeCase{"0x7f.0.0.1", "127.0.0.1", true}, NormalizeCase{"2130706433", "127.0.0.1", true},
                      NormalizeCase{"0177.0.0.1", "127.0.0.1", true}, NormalizeCase{"0", "0.0.0.0", true},
                      NormalizeCase{"[::]", "::", true}, NormalizeCase{"0:0:0:0:0:0:0:1", "::1", true},
                      NormalizeCase{"cafe.example", "cafe.example", false},
                      NormalizeCase{"localhost", "localhost", false}));

} // namespace
} // namespace tevorin::util
