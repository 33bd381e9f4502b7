#pragma once
// Loopback helpers for PeerConnection tests: a recorder for every callback with deadline waits,
// a fixture with a runtime, an acceptor on 127.0.0.1 port 0, and a bare Beast WebSocket client
// whose every step runs against a deadline.
#include "net/PeerConnection.hpp"
#include "platform/AsioRuntime.hpp"
#include "platform/fake/ManualClock.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tevorin::net::testing {

constexpr auto kDeadline = std::chrono::seconds(15);

// Everything one connection reported. Shared with the callbacks, so it outlives late deliveries.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PeerConnection::State> states;
    std::vector<protocol::CommandMessage> commands;
    std::vector<util::Bytes> frames, fzt2, ravivAvav;
    std::vector<MultiDisplayStreamPacket> displays;
    std::vector<std::pair<util::Bytes, AudioFormatInfo>> audio;
    std::vector<AirPlayAudioPacket> airPlay;
    std::vector<std::string> errors;
    int losses = 0;

    template <class Predicate> bool waitFor(Predicate predicate, std::chrono::milliseconds limit = kDeadline) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return predicate(*this); });
    }
    bool hasState(PeerConnection::State state) {
        return std::find(states.begin(), states.end(), state) != states.end();
    }

    template <class Member, class Value> void record(Member member, Value value) {
        {
            std::lock_guard lock(mutex);
            (this->*member).push_back(std::move(value));
        }
        changed.notify_all();
    }

    static void wire(const std::shared_ptr<Recorder>& r, PeerConnection& c, bool withFZT2 = true) {
        c.setOnStateChange([r](PeerConnection::State s) { r->record(&Recorder::states, s); });
        c.setOnCommand([r](const protocol::CommandMessage& m) { r->record(&Recorder::commands, m); });
        c.setOnFrame([r](util::Bytes b) { r->record(&Recorder::frames, std::move(b)); });
        if (withFZT2) c.setOnFZT2([r](util::Bytes b) { r->record(&Recorder::fzt2, std::move(b)); });
        c.setOnRavivAvav([r](util::Bytes b) { r->record(&Recorder::ravivAvav, std::move(b)); });
        c.setOnMultiDisplayFrame([r](MultiDisplayStreamPacket p) { r->record(&Recorder::displays, std::move(p)); });
        c.setOnAudio(
            [r](util::Bytes pcm, AudioFormatInfo f) { r->record(&Recorder::audio, std::make_pair(std::move(pcm), f)); });
        c.setOnAirPlayAudio([r](AirPlayAudioPacket p) { r->record(&Recorder::airPlay, std::move(p)); });
        c.setOnError([r](const std::string& e) { r->record(&Recorder::errors, e); });
        c.setOnConnectionLost([r] {
            {
                std::lock_guard lock(r->mutex);
                ++r->losses;
            }
            r->changed.notify_all();
        });
    }
};

// A bare Beast client: the far end of a server-mode PeerConnection, able to send what a
// PeerConnection never would (text frames, raw bytes, oversized messages).
class RawClient {
public:
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    explicit RawClient(std::uint16_t port) : port_(port), ws_(ioc_) {}

    boost::system::error_code connect() {
        auto result = run([&](auto done) {
            boost::beast::get_lowest_layer(ws_).async_connect(
                boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), done);
        });
        if (result) return result;
        return run([&](auto done) { ws_.async_handshake("127.0.0.1:" + std::to_string(port_), "/", done); });
    }
    boost::system::error_code write(const util::Bytes& data, bool text = false) {
        ws_.text(text);
        return run([&](auto done) { ws_.async_write(boost::asio::buffer(data), done); });
    }
    boost::system::error_code write(const std::string& data, bool text) {
        return write(util::Bytes(data.begin(), data.end()), text);
    }
    // Bytes straight onto the TCP stream, bypassing the WebSocket framing.
    boost::system::error_code writeRaw(const util::Bytes& data) {
        return run([&](auto done) {
            boost::asio::async_write(boost::beast::get_lowest_layer(ws_), boost::asio::buffer(data), done);
        });
    }
    std::pair<boost::system::error_code, util::Bytes> read() {
        boost::beast::flat_buffer buffer;
        auto error = run([&](auto done) { ws_.async_read(buffer, done); });
        const auto* begin = static_cast<const std::uint8_t*>(buffer.cdata().data());
        return {error, util::Bytes(begin, begin + buffer.size())};
    }
    boost::beast::websocket::close_reason closeReason() const { return ws_.reason(); }
    Stream& stream() { return ws_; }

private:
    template <class Start> boost::system::error_code run(Start start) {
        boost::system::error_code result = boost::asio::error::timed_out;
        bool done = false;
        start([&](boost::system::error_code error, auto&&...) {
            result = error;
            done = true;
        });
        ioc_.restart();
        ioc_.run_for(kDeadline);
        if (!done) {
            boost::beast::get_lowest_layer(ws_).close();
            ioc_.restart();
            ioc_.run();
        }
        return result;
    }

    std::uint16_t port_;
    boost::asio::io_context ioc_;
    Stream ws_;
};

class PeerLoopbackTest : public ::testing::Test {
protected:
    void TearDown() override { runtime.stop(); }

    PeerConnection::Dependencies deps(const protocol::ClassroomAuth& auth) {
        return {runtime.context(), mainQueue, auth, clock, sharedQueue};
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    // Accepts the next connection on the runtime and wraps it in a started server-mode link.
    std::future<std::shared_ptr<PeerConnection>>
    serveOne(const protocol::ClassroomAuth& auth, const std::shared_ptr<Recorder>& recorder, bool withFZT2 = true) {
        auto promise = std::make_shared<std::promise<std::shared_ptr<PeerConnection>>>();
        auto parameters = PeerTransport::webSocketParameters(auth);
        acceptor.async_accept([this, promise, parameters, &auth, recorder,
                               withFZT2](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
            if (error) return promise->set_value(nullptr);
            auto connection = PeerConnection::makeServer(deps(auth), std::move(socket), parameters);
            Recorder::wire(recorder, *connection, withFZT2);
            connection->start();
            promise->set_value(connection);
        });
        return promise->get_future();
    }

    std::shared_ptr<PeerConnection> startClient(const protocol::ClassroomAuth& auth,
                                                const std::shared_ptr<Recorder>& recorder) {
        auto connection = PeerConnection::makeClient(deps(auth), "127.0.0.1", port());
        Recorder::wire(recorder, *connection);
        connection->start();
        return connection;
    }

    static std::shared_ptr<PeerConnection> await(std::future<std::shared_ptr<PeerConnection>>& future) {
        if (future.wait_for(kDeadline) != std::future_status::ready) return nullptr;
        return future.get();
    }

    platform::AsioRuntime runtime{2};
    platform::ExecutorPtr mainQueue = runtime.makeStrand("test.main");
    platform::ExecutorPtr sharedQueue = runtime.makeStrand("test.shared");
    platform::fake::ManualClock clock;
    boost::asio::ip::tcp::acceptor acceptor{runtime.context(), {boost::asio::ip::address_v4::loopback(), 0}};
};

} // namespace tevorin::net::testing
