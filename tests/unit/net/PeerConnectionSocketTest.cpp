// The few PeerConnection tests that need the real transport: TCP, TLS with a pre-shared key, and a
// TLS handshake that fails on a PIN mismatch. Everything else runs in memory (PeerConnectionTest).
#include "net/PeerConnection.hpp"

#include "PeerLoopback.hpp"
#include "unit/protocol/AuthHarness.hpp"

#include <gtest/gtest.h>

namespace tevorin::net {
namespace {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;
using protocol::testing::AuthHarness;
using State = PeerConnection::State;
using testing::PeerLoopbackTest;
using testing::Recorder;

// Parameterised on a bool: false gives both ends a default AuthHarness and plain TCP, and true
// gives both the same PIN and TLS keyed by it.
class PeerCommandExchangeTest : public PeerLoopbackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerCommandExchangeTest, CommandsFlowBothWaysAndCloseEndsBothEnds) {
    const bool tls = GetParam();
    auto serverAuth = tls ? AuthHarness::withPIN("2468") : AuthHarness();
    auto clientAuth = tls ? AuthHarness::withPIN("2468") : AuthHarness();
    // The transport choice is checked before any socket opens, so each instance really runs the
    // transport it is named for.
    ASSERT_EQ(PeerTransport::webSocketParameters(serverAuth.auth).usesTLS(), tls);
    auto serverEvents = std::make_shared<Recorder>(), clientEvents = std::make_shared<Recorder>();

    // serveOne accepts one connection. The client is started and sends hello before the server
    // side is awaited.
    auto serverFuture = serveOne(serverAuth.auth, serverEvents);
    auto client = startClient(clientAuth.auth, clientEvents);
    client->send(CommandMessage::hello(clientAuth.auth, PeerNodeRole::teacher, "t1", "Teacher"));
    auto server = await(serverFuture);
    ASSERT_TRUE(server);

    ASSERT_TRUE(serverEvents->waitFor([](auto& r) { return r.commands.size() == 1; }));
    EXPECT_EQ(serverEvents->commands[0].type(), CommandType::hello);
    // A hello's payload is the sender's role, so a teacher hello arrives as "teacher".
    EXPECT_EQ(serverEvents->commands[0].payload(), "teacher");
    server->send(CommandMessage::helloAck(serverAuth.auth, PeerNodeRole::student, "s1", "Student"));
    ASSERT_TRUE(clientEvents->waitFor([](auto& r) { return r.commands.size() == 1; }));
    EXPECT_EQ(clientEvents->commands[0].type(), CommandType::helloAck);

    EXPECT_TRUE(client->isReady());
    EXPECT_TRUE(server->isReady());
    EXPECT_EQ(client->mode(), PeerConnection::Mode::client);
    EXPECT_EQ(server->mode(), PeerConnection::Mode::server);
    EXPECT_TRUE(client->remoteAddress().starts_with("127.0.0.1:"));
    EXPECT_TRUE(server->remoteAddress().starts_with("127.0.0.1:"));
    EXPECT_EQ(clientEvents->states, (std::vector<State>{State::preparing, State::ready}));

    // close takes effect locally at once: readiness is gone and the closed state holds before any
    // event arrives. The loss and the cancelled state come later, which is why the test uses
    // waitFor.
    client->close();
    EXPECT_FALSE(client->isReady());
    EXPECT_TRUE(client->isClosedState());
    ASSERT_TRUE(clientEvents->waitFor([](auto& r) { return r.losses == 1 && r.hasState(State::cancelled); }));
    // The server learns of the end only through the transport. It reports one loss, and its state
    // sequence is left unchecked.
    ASSERT_TRUE(serverEvents->waitFor([](auto& r) { return r.losses == 1; }));
    EXPECT_TRUE(server->isClosedState());
    EXPECT_EQ(clientEvents->states, (std::vector<State>{State::preparing, State::ready, State::cancelled}));
}

// Names the instances Plain (false) and TLSPSK (true).
INSTANTIATE_TEST_SUITE_P(Transports, PeerCommandExchangeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLSPSK" : "Plain"; });

// Different PINs mean different pre-shared keys, so no command is sent. Each end goes from
// preparing to failed and reports exactly one loss.
TEST_F(PeerLoopbackTest, MismatchedPINFailsTheTLSHandshakeOnBothEnds) {
    auto serverAuth = AuthHarness::withPIN("1111");
    auto clientAuth = AuthHarness::withPIN("2222");
    auto serverEvents = std::make_shared<Recorder>(), clientEvents = std::make_shared<Recorder>();
    auto serverFuture = serveOne(serverAuth.auth, serverEvents);
    auto client = startClient(clientAuth.auth, clientEvents);
    ASSERT_TRUE(clientEvents->waitFor([](auto& r) { return r.losses == 1; }));
    ASSERT_TRUE(serverEvents->waitFor([](auto& r) { return r.losses == 1; }));
    EXPECT_EQ(clientEvents->states, (std::vector<State>{State::preparing, State::failed}));
    EXPECT_EQ(serverEvents->states, (std::vector<State>{State::preparing, State::failed}));
    EXPECT_TRUE(client->isClosedState());
    // serveOne still yields a connection object even though its handshake failed. Only the
    // recorded states show the failure.
    EXPECT_TRUE(await(serverFuture));
}

} // namespace
} // namespace tevorin::net
