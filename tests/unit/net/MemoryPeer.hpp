#pragma once
// In-memory PeerConnection tests: one io_context pumped on the test thread, the main queue as a
// manual executor, a manual clock driving the connection's timers, and Beast's test stream under
// a real WebSocket. The far end is a bare Beast WebSocket the test drives: it can send what a
// PeerConnection never would (text frames, raw bytes, oversized messages), or stay silent.
#include "PeerRecorder.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "net/PeerConnection.hpp"
#include "net/WebSocketLink.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tevorin::net::testing {

using MemoryLink = WebSocketLink<boost::beast::test::stream>;

// The test's end of an in-memory link. Every operation runs until nothing more can happen and
// reports its result, or nothing while it still waits (it then stays armed).
class FarEnd {
public:
    using Error = boost::system::error_code;
    struct Message {
        Error error;
        util::Bytes bytes;
    };

    FarEnd(boost::asio::io_context& io, std::function<void()> pump) : ws_(io), pump_(std::move(pump)) {
        ws_.binary(true);
        ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
            if (kind == boost::beast::websocket::frame_type::ping) ++pingsReceived;
        });
    }

    boost::beast::test::stream& socket() { return ws_.next_layer(); }
    boost::beast::websocket::close_reason closeReason() const { return ws_.reason(); }
    bool gotBinary() const { return ws_.got_binary(); }

    std::optional<Error> handshake() {
        return run([&](auto done) { ws_.async_handshake("peer.test", "/", std::move(done)); });
    }
    std::optional<Error> accept() {
        return run([&](auto done) { ws_.async_accept(std::move(done)); });
    }
    std::optional<Error> write(const util::Bytes& data, bool text = false) {
        ws_.text(text);
        auto held = std::make_shared<util::Bytes>(data);
        return run([&](auto done) {
            ws_.async_write(boost::asio::buffer(*held),
                            [held, done = std::move(done)](Error error, std::size_t) { done(error); });
        });
    }
    std::optional<Error> write(const std::string& data, bool text) {
        return write(util::Bytes(data.begin(), data.end()), text);
    }
    // Bytes straight onto the stream, bypassing the WebSocket framing.
    void writeRaw(const util::Bytes& data) {
        boost::asio::write(ws_.next_layer(), boost::asio::buffer(data));
        pump_();
    }
    // The next message, or the error that ended the link.
    std::optional<Message> read() {
        // A message that completed an earlier armed read is handed out before reading on.
        if (!reading_ && !received_) {
            reading_ = true;
            ws_.async_read(buffer_, [this](Error error, std::size_t) {
                const auto* begin = static_cast<const std::uint8_t*>(buffer_.cdata().data());
                received_ = Message{error, util::Bytes(begin, begin + buffer_.size())};
                buffer_.consume(buffer_.size());
                reading_ = false;
            });
        }
        pump_();
        return std::exchange(received_, std::nullopt);
    }

    int pingsReceived = 0; // answered automatically while a read is armed

private:
    template <class Start> std::optional<Error> run(Start start) {
        auto result = std::make_shared<std::optional<Error>>();
        start([result](Error error, auto&&...) { *result = error; });
        pump_();
        return *result;
    }

    boost::beast::websocket::stream<boost::beast::test::stream> ws_;
    std::function<void()> pump_;
    boost::beast::flat_buffer buffer_;
    bool reading_ = false;
    std::optional<Message> received_;
};

class MemoryPeerTest : public ::testing::Test {
protected:
    using State = PeerConnection::State;

    ~MemoryPeerTest() override {
        // Everything ends and every handler runs before the streams and the context go.
        for (auto& far : farEnds_)
            far->socket().close();
        connections_.clear();
        pump();
    }

    // Runs every ready handler, on the strands and on the main queue, until none is left.
    void pump() {
        for (int round = 0; round < 100000; ++round) {
            io.restart();
            if (io.poll() + mainQueue->runPending() == 0) return;
        }
        ADD_FAILURE() << "handlers keep coming";
    }

    // Moves the manual clock, running what each firing timer sets off at its due time.
    void advance(double seconds) {
        pump(); // timers armed by work still queued count from now
        timers.advance(seconds, [this] { pump(); });
        pump();
    }

    PeerConnection::Dependencies deps(const protocol::ClassroomAuth& auth) {
        return {io, mainQueue, auth, clock, sharedQueue, &timers, budget};
    }

    // Runs the links' handlers but not the main queue, as when the main thread is busy.
    void pumpLinksOnly() {
        for (int round = 0; round < 100000; ++round) {
            io.restart();
            if (io.poll() == 0) return;
        }
        ADD_FAILURE() << "handlers keep coming";
    }

    FarEnd& farEnd() {
        return *farEnds_.emplace_back(std::make_unique<FarEnd>(io, [this] { pump(); }));
    }

    // A connection over an in-memory link to `far`, its events recorded; not started.
    std::shared_ptr<PeerConnection> makeConnection(PeerConnection::Mode mode, FarEnd& far,
                                                   const protocol::ClassroomAuth& auth,
                                                   const std::shared_ptr<Recorder>& recorder, bool withFZT2 = true,
                                                   boost::beast::test::fail_count* failures = nullptr) {
        auto near = failures ? boost::beast::test::stream(io, *failures) : boost::beast::test::stream(io);
        near.connect(far.socket());
        return wrap(mode, std::move(near), auth, recorder, withFZT2);
    }

    // Two started connections joined by one in-memory stream, each the other's far end.
    std::pair<std::shared_ptr<PeerConnection>, std::shared_ptr<PeerConnection>>
    openPair(const protocol::ClassroomAuth& auth, const std::shared_ptr<Recorder>& serverEvents,
             const std::shared_ptr<Recorder>& clientEvents) {
        boost::beast::test::stream serverSide(io), clientSide(io);
        serverSide.connect(clientSide);
        auto server = wrap(PeerConnection::Mode::server, std::move(serverSide), auth, serverEvents, true);
        auto client = wrap(PeerConnection::Mode::client, std::move(clientSide), auth, clientEvents, true);
        server->start();
        client->start();
        pump();
        return {server, client};
    }

    // A started server-mode connection whose far end has completed the WebSocket handshake.
    std::shared_ptr<PeerConnection> openServer(FarEnd& far, const protocol::ClassroomAuth& auth,
                                               const std::shared_ptr<Recorder>& recorder, bool withFZT2 = true) {
        auto connection = makeConnection(PeerConnection::Mode::server, far, auth, recorder, withFZT2);
        connection->start();
        EXPECT_EQ(far.handshake(), FarEnd::Error{});
        EXPECT_TRUE(connection->isReady());
        return connection;
    }

    static constexpr std::string_view peerName = "peer.test:4477";

    // Declared first: it must outlive every stream and handler below.
    boost::asio::io_context io;
    std::shared_ptr<platform::fake::ManualExecutor> mainQueue = std::make_shared<platform::fake::ManualExecutor>();
    platform::ExecutorPtr sharedQueue = std::make_shared<platform::StrandExecutor>(boost::asio::make_strand(io));
    platform::fake::ManualClock clock;
    platform::fake::ManualTimerFactory timers{clock};
    // Given to the connections made from now on.
    std::shared_ptr<MessageBudget> budget;
    std::unique_ptr<LinkAdmission::Ticket> nextTicket; // taken by the next connection made
    std::string nextPeerAddress;                       // the next connection's far end, if not peerName

private:
    std::shared_ptr<PeerConnection> wrap(PeerConnection::Mode mode, boost::beast::test::stream near,
                                         const protocol::ClassroomAuth& auth, const std::shared_ptr<Recorder>& recorder,
                                         bool withFZT2) {
        const auto role =
            mode == PeerConnection::Mode::client ? boost::beast::role_type::client : boost::beast::role_type::server;
        auto link = std::make_shared<MemoryLink>(
            boost::asio::make_strand(io), role,
            nextPeerAddress.empty() ? std::string(peerName) : std::exchange(nextPeerAddress, {}),
            TransportParameters{}.maxMessageBytes, std::forward_as_tuple(std::move(near)));
        auto connection = PeerConnection::make(deps(auth), mode, std::move(link), std::move(nextTicket));
        Recorder::wire(recorder, *connection, withFZT2);
        connections_.push_back(connection);
        return connection;
    }

    std::vector<std::unique_ptr<FarEnd>> farEnds_;
    std::vector<std::shared_ptr<PeerConnection>> connections_;
};

} // namespace tevorin::net::testing
