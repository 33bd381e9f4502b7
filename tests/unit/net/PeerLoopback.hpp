/*
 * Runs PeerConnection over real TCP on loopback, with a two-thread runtime and an acceptor that
 * the OS binds to a free port. serveOne starts one asynchronous accept and delivers the server
 * connection through a future, startClient dials that port, and await bounds the wait with
 * kDeadline. The connections share the test clock and two named strands.
 */
#pragma once
// Real-socket helpers for PeerConnection tests: a fixture with a runtime and an acceptor on
// 127.0.0.1 port 0, for the few tests that need real TCP and TLS.
#include "PeerRecorder.hpp"
#include "fakes/ManualClock.hpp"
#include "net/PeerConnection.hpp"
#include "platform/AsioRuntime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace tevorin::net::testing {

class PeerLoopbackTest : public ::testing::Test {
protected:
    // Stops the runtime's threads before the fixture's members are destroyed.
    void TearDown() override { runtime.stop(); }

    PeerConnection::Dependencies deps(const protocol::ClassroomAuth& auth) {
        return {runtime.context(), mainQueue, auth, clock, sharedQueue};
    }
    // The acceptor is bound to port 0, so this reads the port the OS picked.
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    // Accepts the next connection on the runtime and wraps it in a started server-mode link.
    std::future<std::shared_ptr<PeerConnection>>
    serveOne(const protocol::ClassroomAuth& auth, const std::shared_ptr<Recorder>& recorder, bool withFZT2 = true) {
        // Held by shared_ptr so the accept handler owns the promise after this call returns.
        auto promise = std::make_shared<std::promise<std::shared_ptr<PeerConnection>>>();
        // Parameters are derived from auth now, when serveOne is called, not when the accept
        // completes.
        auto parameters = PeerTransport::webSocketParameters(auth);
        // auth is captured by reference, so it must outlive the accept.
        acceptor.async_accept([this, promise, parameters, &auth, recorder,
                               withFZT2](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
            // A failed accept yields a null connection, so await returns promptly instead of
            // timing out.
            if (error) return promise->set_value(nullptr);
            auto connection = PeerConnection::makeServer(deps(auth), std::move(socket), parameters);
            // Wired before start so no early event is missed.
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
        // Returns null when nothing arrives within kDeadline.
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
