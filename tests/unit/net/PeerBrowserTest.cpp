/*
 * Tests PeerBrowser in two parts: the static extractTXTRecord, which turns a browsed service's TXT
 * record into a role, an optional node id and the raw keys, and live browsing over the in-memory
 * discovery fake. The three signals are connected in the fixture's constructor and each event is
 * recorded as a line of text in events_. takeEvents runs the browser's strand handlers on the test
 * thread, then hands over and clears what was recorded. The tests check event order, suppression
 * of unchanged re-announcements, and that results from an earlier start/stop generation are
 * dropped.
 */
#include "net/PeerBrowser.hpp"

#include "fakes/MemoryServiceDiscovery.hpp"
#include "fakes/RecordingDiagSink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevorin::net {
namespace {

using protocol::PeerNodeRole;
using Info = PeerBrowser::TXTRecordInfo;

// Matches the service type PeerAdvertiser publishes, so the browser only lists advertisers of this
// kind.
constexpr const char* kType = "_classroom-ctrl._tcp";

// Builds a fully filled remote service with hasTxt set; callers change single fields afterwards.
platform::BrowsedService remote(std::string name, std::string address, std::uint16_t port, platform::TxtRecord txt) {
    platform::BrowsedService service;
    service.name = std::move(name);
    service.type = kType;
    service.domain = "local";
    service.hostName = "peer.local";
    service.address = std::move(address);
    service.port = port;
    service.txt = std::move(txt);
    service.hasTxt = true;
    return service;
}

TEST(PeerBrowserTXTTest, ReadsRoleAndNodeID) {
    struct Case {
        const char* what;
        bool hasTxt;
        platform::TxtRecord txt;
        Info expected;
    };
    // The expected values show the rules. Without a TXT record the result is student, with no id
    // and no keys, even if txt holds some. The role is matched without regard to case, and an
    // unknown or missing role gives student. An empty id counts as no id. Every key is kept as
    // received.
    const std::vector<Case> cases{
        {"no TXT record", false, {{"role", "relay"}}, {PeerNodeRole::student, std::nullopt, {}}},
        {"relay in capitals",
         true,
         {{"role", "RELAY"}, {"id", "n1"}},
         {PeerNodeRole::relay, "n1", {{"role", "RELAY"}, {"id", "n1"}}}},
        {"relay mixed case", true, {{"role", "Relay"}}, {PeerNodeRole::relay, std::nullopt, {{"role", "Relay"}}}},
        {"teacher", true, {{"role", "teacher"}}, {PeerNodeRole::teacher, std::nullopt, {{"role", "teacher"}}}},
        {"unknown role",
         true,
         {{"role", "admin"}, {"id", "x"}},
         {PeerNodeRole::student, "x", {{"role", "admin"}, {"id", "x"}}}},
        {"missing role", true, {{"id", "x"}}, {PeerNodeRole::student, "x", {{"id", "x"}}}},
        {"empty id",
         true,
         {{"role", "student"}, {"id", ""}},
         {PeerNodeRole::student, std::nullopt, {{"role", "student"}, {"id", ""}}}},
        {"extra keys kept",
         true,
         {{"role", "relay"}, {"v", "2"}},
         {PeerNodeRole::relay, std::nullopt, {{"role", "relay"}, {"v", "2"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto service = remote("n", "10.0.0.5", 4477, c.txt);
        // Set after remote(), which always turns hasTxt on, so the "no TXT record" case can turn
        // it off.
        service.hasTxt = c.hasTxt;
        EXPECT_EQ(PeerBrowser::extractTXTRecord(service), c.expected);
    }
}

class PeerBrowserTest : public testing::Test {
protected:
    PeerBrowserTest() {
        // Connected before any start, so the first start's results are recorded too.
        browser_.onPeerFound().connect([this](const util::HostPort& e, const std::string& name) {
            events_.push_back("found " + text(e) + " " + name);
        });
        browser_.onPeerDiscovered().connect([this](const PeerBrowser::DiscoveredPeer& peer) {
            // A peer without a node id is shown as "-".
            events_.push_back("discovered " + peer.name + " " + std::string(protocol::rawValue(peer.role)) + " " +
                              peer.nodeID.value_or("-"));
            peers_.push_back(peer);
        });
        browser_.onPeerLost().connect([this](const util::HostPort& e) { events_.push_back("lost " + text(e)); });
    }

    static std::string text(const util::HostPort& e) { return e.host + ":" + std::to_string(e.port); }

    // The browser's strand runs here: every result the fake delivered so far is handled.
    std::vector<std::string> takeEvents() {
        // poll runs only the handlers that are ready and never blocks. The restart is needed
        // because an earlier poll that ran out of work left the context stopped.
        io_.restart();
        io_.poll();
        return std::exchange(events_, {});
    }

    boost::asio::io_context io_;
    platform::fake::MemoryServiceDiscovery discovery_;
    // Declared after io_ and discovery_, so it is built after them and destroyed before them.
    PeerBrowser browser_{io_, discovery_};
    std::vector<std::string> events_;
    std::vector<PeerBrowser::DiscoveredPeer> peers_;
};

TEST_F(PeerBrowserTest, ReportsAdditionsChangesAndRemovals) {
    // The browser finds the fake's own publication at 127.0.0.1. `own` keeps it published, and
    // resetting it withdraws it.
    auto own = discovery_.publish({"Desk 1", kType, 4477, {{"role", "student"}, {"id", "d1"}}}, nullptr);
    browser_.start();
    // A new endpoint gives "found" first, then "discovered" with its role and id.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"found 127.0.0.1:4477 Desk 1", "discovered Desk 1 student d1"}));
    ASSERT_EQ(peers_.size(), 1u);
    EXPECT_EQ(peers_[0],
              (PeerBrowser::DiscoveredPeer{
                  {"127.0.0.1", 4477}, "Desk 1", PeerNodeRole::student, "d1", {{"role", "student"}, {"id", "d1"}}}));

    // TXT change at the same endpoint: only the new peer value.
    own->updateTxt({{"role", "relay"}, {"id", "d1"}});
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"discovered Desk 1 relay d1"}));

    // Announced again unchanged: nothing.
    own->updateTxt({{"role", "relay"}, {"id", "d1"}});
    EXPECT_TRUE(takeEvents().empty());

    // A remote peer moves to another port: lost at the old endpoint, then found at the new one.
    discovery_.announce(remote("Teacher", "10.0.0.9", 4477, {{"role", "teacher"}}));
    discovery_.announce(remote("Teacher", "10.0.0.9", 50000, {{"role", "teacher"}}));
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"found 10.0.0.9:4477 Teacher", "discovered Teacher teacher -",
                                                      "lost 10.0.0.9:4477", "found 10.0.0.9:50000 Teacher",
                                                      "discovered Teacher teacher -"}));

    // Each removal gives one "lost" for its current endpoint, in the order the removals happen.
    discovery_.withdraw(kType, "Teacher");
    own.reset();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"lost 10.0.0.9:50000", "lost 127.0.0.1:4477"}));
}

// stop ends a browse, and its queued results are never delivered, including those from
// announcements made after it.
TEST_F(PeerBrowserTest, ResultsOfAnEarlierGenerationAreIgnored) {
    discovery_.announce(remote("A", "10.0.0.1", 4477, {{"role", "student"}}));
    browser_.start();
    browser_.stop();
    discovery_.announce(remote("B", "10.0.0.2", 4477, {{"role", "student"}}));
    EXPECT_TRUE(takeEvents().empty());

    // Both the queued results of the first browse and the later ones are dropped; a new start
    // lists everything again.
    browser_.start();
    // Starting twice in a row still lists each peer once, since only the newest browse's results
    // are handled.
    browser_.start();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"found 10.0.0.1:4477 A", "discovered A student -",
                                                      "found 10.0.0.2:4477 B", "discovered B student -"}));
}

// A failure is logged only if it belongs to the browse running now. The first failure arrives for
// a browse that stop then ends, so it leaves no line.
TEST_F(PeerBrowserTest, FailureOfTheCurrentBrowseIsLogged) {
    platform::fake::ScopedDiagCapture diag;
    browser_.start();
    discovery_.failAll("stale");
    browser_.stop();
    takeEvents();
    EXPECT_TRUE(diag.sink().lines().empty());

    browser_.start();
    discovery_.failAll("Daemon not running");
    takeEvents();
    // One line, giving the discovery error message.
    EXPECT_EQ(diag.sink().lines(), (std::vector<std::string>{"Browser 發現失敗: Daemon not running"}));
}

} // namespace
} // namespace tevorin::net
