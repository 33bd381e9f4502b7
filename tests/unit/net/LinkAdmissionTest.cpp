#include "net/LinkAdmission.hpp"

#include "fakes/ManualClock.hpp"
#include "fakes/RecordingDiagSink.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tevorin::net {
namespace {

using boost::asio::ip::make_address;

TEST(LinkAdmission, CapsLinksPerAddressAndOverallUntilTheyEnd) {
    platform::fake::ManualClock clock;
    LinkAdmission admission(clock, LinkAdmission::Limits{.maxLinks = 5, .maxLinksPerAddress = 3});
    std::vector<std::unique_ptr<LinkAdmission::Ticket>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(admission.admit(make_address("198.18.0.7")));
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& t) { return t != nullptr; }));
    // The same host over the dual-stack listener counts as the same address.
    EXPECT_EQ(admission.admit(make_address("::ffff:198.18.0.7")), nullptr);
    held.push_back(admission.admit(make_address("198.18.0.8")));
    held.push_back(admission.admit(make_address("198.18.0.9")));
    EXPECT_EQ(admission.linkCount(), 5u);
    for (auto& ticket : held)
        ticket->markProven();                                         // none can be ended to make room
    EXPECT_EQ(admission.admit(make_address("198.18.0.10")), nullptr); // the overall cap
    held.front().reset();
    EXPECT_NE(admission.admit(make_address("198.18.0.10")), nullptr);
}

TEST(LinkAdmission, LoopbackIsHeldToTheOverallCapOnly) {
    platform::fake::ManualClock clock;
    LinkAdmission admission(clock, LinkAdmission::Limits{.maxLinks = 5, .maxLinksPerAddress = 2});
    std::vector<std::unique_ptr<LinkAdmission::Ticket>> held;
    for (const char* address : {"127.0.0.1", "127.0.0.1", "::ffff:127.0.0.1", "::1", "::1"})
        held.push_back(admission.admit(make_address(address)));
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& t) { return t != nullptr; }));
    for (auto& ticket : held)
        ticket->markProven();
    EXPECT_EQ(admission.admit(make_address("127.0.0.1")), nullptr);
}

// A full node makes room by ending its oldest link that has not proven anything yet; proven
// links stay, and with none to end the newcomer is refused.
TEST(LinkAdmission, AFullNodeEndsItsOldestUnprovenLink) {
    platform::fake::ManualClock clock;
    LinkAdmission admission(clock, LinkAdmission::Limits{.maxLinks = 2, .maxLinksPerAddress = 2});
    std::vector<std::string> ended;
    auto admitNamed = [&](const char* address, std::string name) {
        auto ticket = admission.admit(make_address(address));
        if (ticket) ticket->setEvict([&ended, name] { ended.push_back(name); });
        return ticket;
    };
    auto teacher = admitNamed("198.18.0.1", "teacher");
    auto idle = admitNamed("198.18.0.2", "idle");
    teacher->markProven();
    auto newcomer = admitNamed("198.18.0.3", "newcomer");
    ASSERT_NE(newcomer, nullptr);
    EXPECT_EQ(ended, std::vector<std::string>{"idle"});
    // The ended link still counts until it is gone; the newcomer is next in line.
    auto another = admitNamed("198.18.0.4", "another");
    ASSERT_NE(another, nullptr);
    EXPECT_EQ(ended, (std::vector<std::string>{"idle", "newcomer"}));
    idle.reset();
    newcomer.reset();
    another->markProven();
    EXPECT_EQ(admission.admit(make_address("198.18.0.5")), nullptr); // everyone left has proven itself
    EXPECT_EQ(admission.linkCount(), 2u);
}

TEST(LinkAdmission, AddressKeysAreTheHostAndItsSlash64) {
    EXPECT_EQ(LinkAdmission::addressKey(make_address("::ffff:198.18.0.7")), "198.18.0.7");
    EXPECT_NE(LinkAdmission::addressKey(make_address("2001:db8:1:2:aaaa::1")),
              LinkAdmission::addressKey(make_address("2001:db8:1:2:bbbb::9")));
    EXPECT_EQ(LinkAdmission::prefixKey(make_address("2001:db8:1:2:aaaa::1")),
              LinkAdmission::prefixKey(make_address("2001:db8:1:2:bbbb::9")));
    EXPECT_NE(LinkAdmission::prefixKey(make_address("2001:db8:1:2::1")),
              LinkAdmission::prefixKey(make_address("2001:db8:1:3::1")));
    EXPECT_EQ(LinkAdmission::addressKey(make_address("::1")), "::1");
    for (const char* address : {"198.18.0.7", "::ffff:198.18.0.7", "::1"})
        EXPECT_EQ(LinkAdmission::prefixKey(make_address(address)), "") << address;
}

// A link that proved the PIN and then sends refused tags (a clock step, a stale retry) is making
// no guesses: its address keeps every link it may open.
TEST(LinkAdmission, RefusedTagsOnAProvenLinkAreNoGuesses) {
    platform::fake::ManualClock clock;
    LinkAdmission admission(clock);
    for (const char* address : {"127.0.0.1", "198.18.0.1"}) {
        auto teacher = admission.admit(make_address(address));
        ASSERT_NE(teacher, nullptr);
        teacher->noteAuthSuccess();
        teacher->markProven();
        for (int i = 0; i < 10; ++i)
            EXPECT_FALSE(teacher->noteAuthFailure()) << address;
        std::vector<std::unique_ptr<LinkAdmission::Ticket>> more;
        for (int i = 0; i < 32; ++i)
            more.push_back(admission.admit(make_address(address)));
        EXPECT_TRUE(std::all_of(more.begin(), more.end(), [](const auto& t) { return t != nullptr; })) << address;
    }
}

// Over IPv6 every host of a LAN shares one /64 (link-local ones all share fe80::/64): a classmate's
// guesses and held links are its own, and what its /64 does as a whole never keeps out the
// teacher, who proved the PIN.
TEST(LinkAdmission, AClassmateOnTheTeachersSlash64CannotLockTheTeacherOut) {
    for (const std::string net : {"fd00:198:18::", "fe80::"}) {
        SCOPED_TRACE(net);
        platform::fake::ManualClock clock;
        LinkAdmission admission(clock);
        const auto teacher = make_address(net + "1");
        {
            auto link = admission.admit(teacher);
            ASSERT_NE(link, nullptr);
            link->noteAuthSuccess();
        }
        const LinkAdmission::Limits limits;
        // One classmate address: wrong PINs until it backs off, then everything it may hold.
        const auto classmate = make_address(net + "66");
        for (int i = 0; i <= limits.freeFailures; ++i)
            if (auto link = admission.admit(classmate)) link->noteAuthFailure();
        EXPECT_EQ(admission.admit(classmate), nullptr);
        std::vector<std::unique_ptr<LinkAdmission::Ticket>> held;
        const auto other = make_address(net + "67");
        while (auto link = admission.admit(other))
            held.push_back(std::move(link));
        EXPECT_EQ(held.size(), limits.maxLinksPerAddress);
        EXPECT_NE(admission.admit(teacher), nullptr);

        // Hopping across the /64: its prefix backs off and fills, for newcomers only.
        for (int i = 0; i < limits.freeFailuresPerPrefix + 1; ++i) {
            auto hop = make_address(net + "1:" + std::to_string(100 + i));
            if (auto link = admission.admit(hop)) link->noteAuthFailure();
        }
        EXPECT_EQ(admission.admit(make_address(net + "2:1")), nullptr);
        EXPECT_NE(admission.admit(teacher), nullptr);
        clock.advance(limits.maxBackOffSeconds);
        for (int host = 0; held.size() < limits.maxLinksPerPrefix; ++host) {
            auto link = admission.admit(make_address(net + "3:" + std::to_string(host)));
            ASSERT_NE(link, nullptr);
            held.push_back(std::move(link));
        }
        EXPECT_EQ(admission.admit(make_address(net + "4:1")), nullptr);
        EXPECT_NE(admission.admit(teacher), nullptr);
        // Another /64 is another network.
        EXPECT_NE(admission.admit(make_address("fd00:198:19::5")), nullptr);
    }
}

// Guessing the PIN: a few failures are free, then each one doubles the wait, up to the cap, with
// one log line per back-off; others are not affected, and a success starts afresh.
TEST(LinkAdmission, FailedAuthenticationBacksOffExponentially) {
    platform::fake::ScopedDiagCapture capture;
    platform::fake::ManualClock clock;
    LinkAdmission admission(clock);
    const auto guesser = make_address("198.18.0.66");
    auto fail = [&] {
        auto ticket = admission.admit(guesser);
        return ticket ? std::optional<bool>(ticket->noteAuthFailure()) : std::nullopt;
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fail(), false);
    {
        // Past the free failures, one link at a time: guesses cannot be made in parallel.
        auto first = admission.admit(guesser);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(admission.admit(guesser), nullptr);
    }
    EXPECT_EQ(fail(), true); // the fourth starts the back-off
    std::vector<double> waits;
    for (int round = 0; round < 8; ++round) {
        double waited = 0;
        while (!admission.admit(guesser)) {
            clock.advance(0.25);
            waited += 0.25;
        }
        waits.push_back(waited);
        EXPECT_EQ(fail(), true);
    }
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
    EXPECT_NE(admission.admit(make_address("198.18.0.67")), nullptr); // another machine
    const auto lines = capture.sink().lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("認證失敗次數過多：198.18.0.66 "); }),
              9);
    EXPECT_TRUE(capture.sink().contains("認證失敗次數過多：198.18.0.66 的新連線暫停 30 秒"));

    // Over a day of guessing at this pace tries only a few thousand PINs.
    clock.advance(30);
    auto ticket = admission.admit(guesser);
    ASSERT_NE(ticket, nullptr);
    ticket->noteAuthSuccess();
    ticket.reset();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fail(), false);
}

TEST(LinkAdmission, AnAddressThatStopsFailingIsForgotten) {
    platform::fake::ManualClock clock;
    LinkAdmission admission(clock);
    const auto address = make_address("198.18.0.5");
    for (int i = 0; i < 3; ++i)
        admission.admit(address)->noteAuthFailure();
    clock.advance(LinkAdmission::Limits{}.forgetAfterSeconds);
    // Three more are free again instead of starting a back-off.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(admission.admit(address)->noteAuthFailure());
}

TEST(LinkAdmission, FailedLinksCannotWashTheLogAway) {
    platform::fake::ScopedDiagCapture capture;
    platform::fake::ManualClock clock;
    LinkAdmission admission(clock, LinkAdmission::Limits{.maxFailureLinesPerMinute = 3});
    auto ticket = admission.admit(make_address("198.18.0.3"));
    std::vector<bool> allowed;
    for (int i = 0; i < 5; ++i)
        allowed.push_back(ticket->mayLogFailure());
    EXPECT_EQ(allowed, (std::vector<bool>{true, true, true, false, false}));
    clock.advance(60);
    EXPECT_TRUE(ticket->mayLogFailure());
    EXPECT_TRUE(capture.sink().contains("另有 2 條連線失敗記錄未記錄"));
}

} // namespace
} // namespace tevorin::net
