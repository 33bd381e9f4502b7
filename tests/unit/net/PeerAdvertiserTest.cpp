/*
 * Tests PeerAdvertiser against real loopback TCP sockets and an in-memory service discovery fake,
 * all on one io_context that the test itself runs. After start, the advertiser has a listening
 * port, publishes one "_classroom-ctrl._tcp" record for it with a TXT role and id, and hands each
 * accepted socket to the OnConnection callback. Tests wait with runUntil and then read state: the
 * fake's published records, the captured diag lines and actualPort. They cover port fallback,
 * restarts, role updates, publication failure and accept failing with EMFILE.
 */
#include "net/PeerAdvertiser.hpp"

#include "diag/DiagLog.hpp"

#include "fakes/MemoryServiceDiscovery.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "support/Ports.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace tevorin::net {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using protocol::PeerNodeRole;

// Bounds every runUntil wait, so an event that never comes fails its check instead of hanging the
// test.
constexpr auto kDeadline = 5s;

class PeerAdvertiserTest : public testing::Test {
protected:
    // Runs the advertiser's handlers on this thread until `done` holds or the deadline passes.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // The context stops when it runs out of work, and after that every run call returns at
            // once. Restarting on each pass lets a later handler run, and the 20 ms slice makes
            // `done` get checked again at least that often.
            io_.restart();
            io_.run_one_for(20ms);
        }
        return true;
    }

    // Defaults give a student node "node-1"; `port` empty or 0 leaves the port choice to the
    // system, as SystemChosenPortNeverLogsFallback shows.
    std::unique_ptr<PeerAdvertiser> makeAdvertiser(std::optional<std::uint16_t> port,
                                                   PeerNodeRole role = PeerNodeRole::student,
                                                   std::string nodeID = "node-1") {
        return std::make_unique<PeerAdvertiser>(io_, discovery_, "Student One", port, role, std::move(nodeID));
    }

    PeerAdvertiser::OnConnection collect() {
        // Accepted sockets are kept in accepted_, so they stay open and tests can count them or
        // read from them.
        return [this](tcp::socket socket) { accepted_.push_back(std::move(socket)); };
    }

    tcp::socket connectTo(std::uint16_t port) {
        // A blocking connect to a listening loopback port completes from the listen backlog, even
        // before any of the advertiser's accept handlers has run.
        tcp::socket client(io_);
        client.connect({boost::asio::ip::address_v4::loopback(), port});
        return client;
    }

    // The error that ends a read on `socket` (eof or reset when the peer closed), or none at the deadline.
    std::optional<boost::system::error_code> readUntilClosed(tcp::socket& socket) {
        std::optional<boost::system::error_code> result;
        std::array<char, 16> buffer{};
        socket.async_read_some(boost::asio::buffer(buffer),
                               [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
        runUntil([&] { return result.has_value(); });
        return result;
    }

    bool publishedOn(std::uint16_t port) {
        auto records = discovery_.published();
        // Exactly one record on `port` counts. A second record, or one for another port, makes
        // this false.
        return records.size() == 1 && records[0].port == port;
    }

    boost::asio::io_context io_;
    platform::fake::MemoryServiceDiscovery discovery_;
    platform::fake::ScopedDiagCapture diag_;
    std::vector<tcp::socket> accepted_;
};

TEST_F(PeerAdvertiserTest, FallsBackToSystemPortWhenPreferredPortIsTaken) {
    // Port 0 lets the system pick a free port, and this acceptor keeps holding it, so the
    // advertiser's preferred port is certain to be in use.
    tcp::acceptor blocker(io_, tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    const std::uint16_t taken = blocker.local_endpoint().port();
    auto advertiser = makeAdvertiser(taken);

    // start still reports no error, because it retried on a system-chosen port after the preferred
    // one failed.
    ASSERT_FALSE(advertiser->start(collect()));

    const std::string inUse = boost::system::error_code(boost::asio::error::address_in_use).message();
    // Exactly two lines, in this order: the listen failure with the taken port and the system's
    // address-in-use message, then the fallback notice.
    EXPECT_EQ(diag_.sink().lines(),
              (std::vector<std::string>{"Advertiser 監聽失敗 (port=" + std::to_string(taken) + "): " + inUse,
                                        "Advertiser 預設埠佔用，自動切換動態埠重試"}));
    const auto port = advertiser->actualPort();
    ASSERT_TRUE(port.has_value());
    EXPECT_NE(*port, taken);
    EXPECT_TRUE(runUntil([&] { return publishedOn(*port); }));
    auto client = connectTo(*port);
    EXPECT_TRUE(runUntil([&] { return accepted_.size() == 1; }));
}

TEST_F(PeerAdvertiserTest, SystemChosenPortNeverLogsFallback) {
    // Both an empty optional and port 0 mean the system chooses. Neither counts as a preferred
    // port, so no fallback line may appear.
    for (const std::optional<std::uint16_t> preferred :
         {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0}}) {
        SCOPED_TRACE(preferred ? "port 0" : "no port");
        auto advertiser = makeAdvertiser(preferred);
        ASSERT_FALSE(advertiser->start(collect()));
        const auto port = advertiser->actualPort();
        ASSERT_TRUE(port.has_value());
        EXPECT_NE(*port, 0);
        EXPECT_TRUE(runUntil([&] { return publishedOn(*port); }));
        EXPECT_TRUE(diag_.sink().lines().empty());
        // Destroying the advertiser is enough to withdraw its record. Waiting for that keeps the
        // next iteration's single-record checks from seeing a leftover record.
        advertiser.reset();
        EXPECT_TRUE(runUntil([&] { return discovery_.published().empty(); }));
    }
}

TEST_F(PeerAdvertiserTest, PublishesServiceWithRoleAndNodeID) {
    struct Case {
        PeerNodeRole role;
        std::string nodeID;
        platform::TxtRecord txt;
    };
    // An empty nodeID leaves the "id" key out of the TXT record; the role is always written in
    // lowercase.
    const std::vector<Case> cases{
        {PeerNodeRole::student, "", {{"role", "student"}}},
        {PeerNodeRole::relay, "node-7", {{"role", "relay"}, {"id", "node-7"}}},
        {PeerNodeRole::teacher, "T", {{"role", "teacher"}, {"id", "T"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodeID);
        auto advertiser = makeAdvertiser(0, c.role, c.nodeID);
        ASSERT_FALSE(advertiser->start(collect()));
        ASSERT_TRUE(runUntil([&] { return discovery_.published().size() == 1; }));
        const auto record = discovery_.published().at(0);
        EXPECT_EQ(record.name, "Student One");
        EXPECT_EQ(record.type, "_classroom-ctrl._tcp");
        EXPECT_EQ(record.port, advertiser->actualPort());
        EXPECT_EQ(record.txt, c.txt);
        // stop clears actualPort at once. The withdrawal from discovery may only be seen after
        // handlers run.
        advertiser->stop();
        EXPECT_FALSE(advertiser->actualPort().has_value());
        EXPECT_TRUE(runUntil([&] { return discovery_.published().empty(); }));
    }
}

// Updates to role and id change the TXT record in place. The counts below show one publication and
// one TXT update, with no unpublish and republish, and the port and open connections are kept.
TEST_F(PeerAdvertiserTest, UpdateRoleRepublishesTxtAndKeepsPortAndConnections) {
    auto advertiser = makeAdvertiser(0, PeerNodeRole::student, "node-1");
    ASSERT_FALSE(advertiser->start(collect()));
    const auto port = advertiser->actualPort();
    ASSERT_TRUE(port.has_value());
    auto client = connectTo(*port);
    ASSERT_TRUE(runUntil([&] { return accepted_.size() == 1 && publishedOn(*port); }));

    advertiser->updateRole(PeerNodeRole::relay, "node-2");

    const platform::TxtRecord relayTxt{{"role", "relay"}, {"id", "node-2"}};
    // Waits until the published TXT record shows the new role before counting, because the update
    // reaches the fake through handlers.
    ASSERT_TRUE(runUntil([&] { return !discovery_.published().empty() && discovery_.published()[0].txt == relayTxt; }));
    EXPECT_EQ(discovery_.publishCount(), 1u);
    EXPECT_EQ(discovery_.txtUpdateCount(), 1u);
    EXPECT_TRUE(publishedOn(*port));
    EXPECT_EQ(advertiser->actualPort(), port);

    // A round trip on the socket accepted before the update shows the connection still carries
    // data.
    boost::asio::write(client, boost::asio::buffer(std::string("ping")));
    std::string received(4, '\0');
    bool read = false;
    boost::asio::async_read(accepted_[0], boost::asio::buffer(received),
                            [&](const boost::system::error_code& ec, std::size_t) { read = !ec; });
    EXPECT_TRUE(runUntil([&] { return read; }));
    EXPECT_EQ(received, "ping");
}

// A second start replaces the listener with a new one on a fresh port. A client already waiting in
// the old backlog is closed and never reaches the callback.
TEST_F(PeerAdvertiserTest, ConnectionToReplacedListenerIsClosed) {
    auto advertiser = makeAdvertiser(0);
    ASSERT_FALSE(advertiser->start(collect()));
    const auto first = advertiser->actualPort();
    ASSERT_TRUE(first.has_value());
    // Queued in the first listener's backlog before any handler of it has run.
    auto early = connectTo(*first);

    // Started again before any handler has run. `early` is still in the old listener's backlog,
    // not yet accepted.
    ASSERT_FALSE(advertiser->start(collect()));
    const auto second = advertiser->actualPort();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);

    const auto closed = readUntilClosed(early);
    ASSERT_TRUE(closed.has_value());
    // Depending on how the old listener's queued connection is torn down, the client's read ends
    // with eof or with a reset; either means closed.
    EXPECT_TRUE(*closed == boost::asio::error::eof || *closed == boost::asio::error::connection_reset)
        << closed->message();
    EXPECT_TRUE(accepted_.empty());
    EXPECT_TRUE(runUntil([&] { return publishedOn(*second); }));

    auto client = connectTo(*second);
    EXPECT_TRUE(runUntil([&] { return accepted_.size() == 1; }));
}

// With a fixed port, start on an advertiser that is already listening must bind the same port
// again. The previous listener has to give up the port first, or this restart would log a failure
// and fall back.
TEST_F(PeerAdvertiserTest, RestartOnAFixedPortListensOnItAgain) {
    // freePort comes from the test support code and gives a port number to use as the fixed
    // preferred port.
    const std::uint16_t preferred = test_support::freePort();
    auto advertiser = makeAdvertiser(preferred);
    ASSERT_FALSE(advertiser->start(collect()));
    ASSERT_EQ(advertiser->actualPort(), preferred);
    auto first = connectTo(preferred);
    ASSERT_TRUE(runUntil([&] { return accepted_.size() == 1; }));

    // Straight away, with the first listener's accept still pending on the strand.
    ASSERT_FALSE(advertiser->start(collect()));

    EXPECT_EQ(advertiser->actualPort(), preferred);
    EXPECT_TRUE(diag_.sink().lines().empty()) << "no failure line, no fallback";
    EXPECT_TRUE(runUntil([&] { return publishedOn(preferred); }));
    auto second = connectTo(preferred);
    EXPECT_TRUE(runUntil([&] { return accepted_.size() == 2; }));

    // Right after stop, with no handler run, a fresh acceptor binds the same port. This shows stop
    // releases the port at once rather than in a later handler.
    advertiser->stop();
    // stop() frees the port at once: it can be bound before any handler has run.
    tcp::acceptor rebound(io_);
    rebound.open(tcp::v4());
    rebound.set_option(tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    rebound.bind({boost::asio::ip::address_v4::any(), preferred}, ec);
    EXPECT_FALSE(ec) << ec.message();
}

// Discovery failing after publication only logs a line; the listener keeps its port and goes on
// accepting.
TEST_F(PeerAdvertiserTest, PublicationFailureKeepsListening) {
    auto advertiser = makeAdvertiser(0);
    ASSERT_FALSE(advertiser->start(collect()));
    const auto port = advertiser->actualPort();
    ASSERT_TRUE(port.has_value());
    ASSERT_TRUE(runUntil([&] { return publishedOn(*port); }));

    discovery_.failAll("daemon gone");

    // Checked straight after failAll, with no handler run in between.
    EXPECT_TRUE(diag_.sink().contains("Advertiser 服務發佈失敗 (port=" + std::to_string(*port) + "): daemon gone"));
    EXPECT_EQ(advertiser->actualPort(), port);
    auto client = connectTo(*port);
    EXPECT_TRUE(runUntil([&] { return accepted_.size() == 1; }));
}

// Out of descriptors, accept fails with EMFILE: the listener waits and goes on on the same port
// instead of giving up on it.
TEST_F(PeerAdvertiserTest, RunningOutOfDescriptorsOnlyPausesTheListener) {
    // No preferred port here, so the listener is on a system-chosen port from the start.
    auto advertiser = makeAdvertiser(std::nullopt);
    ASSERT_FALSE(advertiser->start(collect()));
    const auto port = advertiser->actualPort().value();
    ASSERT_TRUE(runUntil([&] { return publishedOn(port); }));

    // UBSan checks a virtual call the first time it sees it with a pipe of its own, which a full
    // table would refuse: the advertiser's log call is seen once beforehand.
    diag::DiagLog::log("before the descriptors run out");
    // The saved limit is put back before the checks below, so later tests get their full
    // descriptor table again.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A low limit leaves room for a few clients; then the table is filled.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = saved;
    // A soft limit of probe + 4 allows four more descriptors. If probe is 10, the limit is 14 and
    // descriptors 10 to 13 can still be opened.
    low.rlim_cur = static_cast<rlim_t>(probe) + 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<tcp::socket> clients;
    // Up to four clients connect, and the loop stops at the first connect that fails. Each client
    // waits in the backlog, holding one of the few descriptors left.
    for (int i = 0; i < 4; ++i) {
        boost::system::error_code ec;
        tcp::socket client(io_);
        client.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
        if (ec) break;
        clients.push_back(std::move(client));
    }
    // Only the reactor runs while the table is full (for a few of its 100 ms pauses): the test's own
    // checks would need descriptors of the sanitizers'.
    std::vector<int> fillers;
    // dup until it fails takes every descriptor still allowed, so the advertiser's next accept has
    // none to use.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
        fillers.push_back(fd);
    // Runs the reactor alone for 300 ms. The assertions come only after the fillers are closed and
    // the limit is restored.
    io_.restart();
    io_.run_for(300ms);
    const auto acceptedWhileFull = accepted_.size();
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Nothing was accepted while the table was full, and the pause was logged with the port and
    // the EMFILE message.
    EXPECT_EQ(acceptedWhileFull, 0u);
    EXPECT_TRUE(
        diag_.sink().contains("Advertiser 暫停接受連線 (port=" + std::to_string(port) + "): Too many open files"));

    // At least one client must have connected under the low limit, or the wait below would prove
    // nothing.
    ASSERT_FALSE(clients.empty());
    // Descriptors come back: the waiting clients are accepted on the same port.
    EXPECT_TRUE(runUntil([&] { return accepted_.size() >= clients.size(); }));
    EXPECT_EQ(advertiser->actualPort(), port);
    // A fresh connection after recovery checks that the listener is still accepting, not just
    // draining its backlog.
    auto late = connectTo(port);
    const auto before = accepted_.size();
    EXPECT_TRUE(runUntil([&] { return accepted_.size() > before; }));
    const auto lines = diag_.sink().lines();
    // The substring matches the listen-failure line from the fallback test. It never appearing
    // shows the port was never given up and bound again.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("監聽失敗") != std::string::npos; }),
              0);
}

} // namespace
} // namespace tevorin::net
