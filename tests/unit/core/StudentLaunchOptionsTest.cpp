/*
 * Checks how StudentLaunchOptions::fromCommandLine turns argument lists into settings: the
 * defaults when nothing is given, the fallback chain between port and relay port, the name and
 * switch flags, endpoint parsing, and the classroom settings. Every case goes through parse, so
 * each argument list is read the same way a real command line would be.
 */
#include "core/StudentLaunchOptions.hpp"

#include <gtest/gtest.h>

using tevorin::core::StudentLaunchOptions;
using tevorin::util::HostPort;

namespace {

StudentLaunchOptions parse(std::vector<std::string> args) {
    // A program path is put first, in the argv[0] position, so the listed arguments sit where real
    // command-line arguments would.
    args.insert(args.begin(), "/usr/bin/tevorin-student");
    return StudentLaunchOptions::fromCommandLine(args);
}

TEST(StudentLaunchOptions, NoArgumentsGiveDefaults) {
    auto options = parse({});
    EXPECT_EQ(options.port, 4477);
    EXPECT_FALSE(options.relayPort);
    EXPECT_FALSE(options.isRelay);
    EXPECT_FALSE(options.relayDualDisplay);
    EXPECT_FALSE(options.silentSpeaker);
    EXPECT_FALSE(options.studentName);
    EXPECT_TRUE(options.downstreamEndpoints.empty());
    EXPECT_FALSE(options.upstreamEndpoint);
}

struct PortCase {
    std::vector<std::string> args;
    std::uint16_t port;
    std::optional<std::uint16_t> relayPort;
};

// Gtest uses this to name a failing case by its bracketed arguments, so an empty value still shows
// up as [].
void PrintTo(const PortCase& c, std::ostream* os) {
    for (const auto& a : c.args)
        *os << "[" << a << "]";
}

class PortFallback : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortFallback, FollowsTheChain) {
    auto options = parse(GetParam().args);
    EXPECT_EQ(options.port, GetParam().port);
    EXPECT_EQ(options.relayPort, GetParam().relayPort);
}

// Traced from the cases: a lone --relay-port 6001 also sets port to 6001. A port value that does
// not parse or is out of range ("abc", "70000", "-1", "") is dropped, so port falls back to the
// relay port if one is given and to 4477 otherwise. A leading '+' is accepted, 0 and 65535 are
// kept, and a relay port appears only when given.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortFallback,
    ::testing::Values(PortCase{{"--port", "6000", "--relay-port", "6001"}, 6000, 6001},
                      PortCase{{"--relay-port", "6001"}, 6001, 6001},
                      PortCase{{"--port", "abc", "--relay-port", "6001"}, 6001, 6001},
                      PortCase{{"--port", "70000"}, 4477, std::nullopt}, PortCase{{"--port", "0"}, 0, std::nullopt},
                      PortCase{{"--port", "+80"}, 80, std::nullopt}, PortCase{{"--port", ""}, 4477, std::nullopt},
                      PortCase{{"--port", "-1"}, 4477, std::nullopt},
                      PortCase{{"--port", "65535"}, 65535, std::nullopt},
                      PortCase{{"--port"}, 4477, std::nullopt},      // last argument: no value
                      PortCase{{"--port=6000"}, 4477, std::nullopt}, // joined form is not recognised
                      PortCase{{"--port", "6000", "--port", "7000"}, 6000, std::nullopt}, // first wins
                      PortCase{{"--PORT", "6000"}, 4477, std::nullopt}));

TEST(StudentLaunchOptions, StudentNameAndSwitches) {
    auto options =
        parse({"--student-name", "Alice", "--relay", "--relay-dual-display", "--silent-speaker", "--unknown", "x"});
    EXPECT_EQ(options.studentName, "Alice");
    EXPECT_TRUE(options.silentSpeaker);
    EXPECT_TRUE(options.isRelay);
    EXPECT_TRUE(options.relayDualDisplay);
    // An empty name counts as no name at all, not as an empty string.
    EXPECT_FALSE(parse({"--student-name", ""}).studentName);
}

TEST(StudentLaunchOptions, DownstreamListKeepsOnlyValidPieces) {
    // Only pieces with a host and a port in 1..65535 survive here. The empty piece, "c" (no port),
    // "d:0" and "e:65536" are skipped without failing the whole list.
    auto options = parse({"--downstream", "a:1,,b:2,c,d:0,e:65536"});
    EXPECT_EQ(options.downstreamEndpoints, (std::vector<HostPort>{{"a", 1}, {"b", 2}}));
    // With both options given here, only the --relay-downstream list is kept.
    auto both = parse({"--relay-downstream", "x:9", "--downstream", "y:8"});
    EXPECT_EQ(both.downstreamEndpoints, (std::vector<HostPort>{{"x", 9}}));
    EXPECT_EQ(parse({"--upstream", "10.0.0.5:4477"}).upstreamEndpoint, (HostPort{"10.0.0.5", 4477}));
    EXPECT_FALSE(parse({"--upstream", "nohost"}).upstreamEndpoint);
}

TEST(StudentLaunchOptions, ClassroomSettings) {
    EXPECT_EQ(parse({}).classroom.pin, std::nullopt);
    EXPECT_EQ(parse({}).classroom.tls, std::nullopt);
    EXPECT_EQ(parse({"--classroom-pin", "1", "--classroom-pin", "2"}).classroom.pin, "1"); // first wins
    EXPECT_EQ(parse({"--classroom-pin"}).classroom.pin, std::nullopt);
    // tls stays unset unless a switch is given. When both switches are given, enable wins even
    // though disable comes first.
    EXPECT_EQ(parse({"--disable-tls"}).classroom.tls, false);
    EXPECT_EQ(parse({"--disable-tls", "--enable-tls"}).classroom.tls, true); // enable wins
}

} // namespace
