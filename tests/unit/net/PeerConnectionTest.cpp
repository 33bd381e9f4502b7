#include "net/PeerConnection.hpp"

#include "PeerLoopback.hpp"
#include "net/RelayFramePacket.hpp"
#include "platform/fake/RecordingDiagSink.hpp"
#include "unit/protocol/AuthHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace tevorin::net {
namespace {

using namespace std::chrono_literals;
using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;
using protocol::testing::AuthHarness;
using State = PeerConnection::State;
using testing::PeerLoopbackTest;
using testing::RawClient;
using testing::Recorder;

std::string encode(const CommandMessage& message) {
    return message.encoded().value();
}

CommandMessage ping(const protocol::ClassroomAuth& auth, std::string payload) {
    return CommandMessage(auth, CommandType::ping, "t1", "Teacher", std::move(payload));
}

class PeerCommandExchangeTest : public PeerLoopbackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerCommandExchangeTest, CommandsFlowBothWaysAndCloseEndsBothEnds) {
    const bool tls = GetParam();
    auto serverAuth = tls ? AuthHarness::withPIN("2468") : AuthHarness();
    auto clientAuth = tls ? AuthHarness::withPIN("2468") : AuthHarness();
    ASSERT_EQ(PeerTransport::webSocketParameters(serverAuth.auth).usesTLS(), tls);
    auto serverEvents = std::make_shared<Recorder>(), clientEvents = std::make_shared<Recorder>();

    auto serverFuture = serveOne(serverAuth.auth, serverEvents);
    auto client = startClient(clientAuth.auth, clientEvents);
    client->send(CommandMessage::hello(clientAuth.auth, PeerNodeRole::teacher, "t1", "Teacher"));
    auto server = await(serverFuture);
    ASSERT_TRUE(server);

    ASSERT_TRUE(serverEvents->waitFor([](auto& r) { return r.commands.size() == 1; }));
    EXPECT_EQ(serverEvents->commands[0].type(), CommandType::hello);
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

    client->close();
    EXPECT_FALSE(client->isReady());
    EXPECT_TRUE(client->isClosedState());
    ASSERT_TRUE(clientEvents->waitFor([](auto& r) { return r.losses == 1 && r.hasState(State::cancelled); }));
    ASSERT_TRUE(serverEvents->waitFor([](auto& r) { return r.losses == 1; }));
    EXPECT_TRUE(server->isClosedState());
    EXPECT_EQ(clientEvents->states, (std::vector<State>{State::preparing, State::ready, State::cancelled}));
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerCommandExchangeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLSPSK" : "Plain"; });

TEST_F(PeerLoopbackTest, TextAndBinaryCommandsAreBothAccepted) {
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto serverFuture = serveOne(auth.auth, events);
    RawClient raw(port());
    ASSERT_FALSE(raw.connect());
    ASSERT_FALSE(raw.write(encode(ping(auth.auth, "as-text")), true));
    ASSERT_FALSE(raw.write(encode(ping(auth.auth, "as-binary")), false));
    ASSERT_TRUE(events->waitFor([](auto& r) { return r.commands.size() == 2; }));
    EXPECT_EQ(events->commands[0].payload(), "as-text");
    EXPECT_EQ(events->commands[1].payload(), "as-binary");
    // Everything a PeerConnection sends is binary, commands included.
    auto server = await(serverFuture);
    server->send(ping(auth.auth, "reply"));
    auto [error, bytes] = raw.read();
    ASSERT_FALSE(error);
    EXPECT_TRUE(raw.stream().got_binary());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), encode(ping(auth.auth, "reply")));
}

TEST_F(PeerLoopbackTest, UnsignedCommandIsRefusedWhenAPINIsSet) {
    platform::fake::ScopedDiagCapture capture;
    AuthHarness auth({"1357", false});
    auto events = std::make_shared<Recorder>();
    auto serverFuture = serveOne(auth.auth, events);
    RawClient raw(port());
    ASSERT_FALSE(raw.connect());
    const auto unsigned_ =
        CommandMessage::fromFields(CommandType::lock, "t1", "Teacher", std::nullopt, auth.auth.now(), std::nullopt);
    ASSERT_FALSE(raw.write(encode(unsigned_), false));
    ASSERT_FALSE(raw.write(encode(ping(auth.auth, "signed")), false)); // signed by construction
    ASSERT_TRUE(events->waitFor([](auto& r) { return !r.commands.empty(); }));
    ASSERT_EQ(events->commands.size(), 1u);
    EXPECT_EQ(events->commands[0].payload(), "signed");
    EXPECT_TRUE(
        capture.sink().contains("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=Teacher"));
    auto server = await(serverFuture);
    EXPECT_TRUE(server->isReady()); // a refused message leaves the link open
}

TEST_F(PeerLoopbackTest, CommandsQueuedBeforeReadinessFlushInOrderAndThe65thIsDropped) {
    AuthHarness auth;
    auto serverEvents = std::make_shared<Recorder>(), clientEvents = std::make_shared<Recorder>();
    auto serverFuture = serveOne(auth.auth, serverEvents);
    auto client = PeerConnection::makeClient(deps(auth.auth), "127.0.0.1", port());
    Recorder::wire(clientEvents, *client);
    for (int i = 0; i < 65; ++i)
        client->send(ping(auth.auth, std::to_string(i)));
    client->start();
    ASSERT_TRUE(clientEvents->waitFor([](auto& r) { return r.hasState(State::ready); }));
    client->send(ping(auth.auth, "after-ready"));
    ASSERT_TRUE(serverEvents->waitFor([](auto& r) { return r.commands.size() >= 65; }));
    ASSERT_EQ(serverEvents->commands.size(), 65u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(serverEvents->commands[i].payload(), std::to_string(i));
    EXPECT_EQ(serverEvents->commands[64].payload(), "after-ready");
    EXPECT_TRUE(await(serverFuture));
}

TEST_F(PeerLoopbackTest, SendAndCloseDeliversTheCommandThenClose1000AndOneLoss) {
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto serverFuture = serveOne(auth.auth, events);
    RawClient raw(port());
    ASSERT_FALSE(raw.connect());
    auto server = await(serverFuture);
    ASSERT_TRUE(server);
    ASSERT_TRUE(events->waitFor([](auto& r) { return r.hasState(State::ready); }));

    server->sendAndClose(ping(auth.auth, "last"));
    server->send(ping(auth.auth, "ignored"));
    server->sendAndClose(ping(auth.auth, "ignored too"));
    auto [error, bytes] = raw.read();
    ASSERT_FALSE(error);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), encode(ping(auth.auth, "last")));
    auto [closeError, none] = raw.read();
    EXPECT_EQ(closeError, boost::beast::websocket::error::closed);
    EXPECT_EQ(raw.closeReason().code, boost::beast::websocket::close_code::normal);
    EXPECT_TRUE(none.empty());

    ASSERT_TRUE(events->waitFor([](auto& r) { return r.losses == 1 && r.hasState(State::cancelled); }));
    server->close(); // one more path to the end: still one notification
    EXPECT_FALSE(events->waitFor([](auto& r) { return r.losses > 1; }, 300ms));
    EXPECT_EQ(std::count(events->states.begin(), events->states.end(), State::cancelled), 1);
}

TEST_F(PeerLoopbackTest, SendAndCloseBeforeReadinessFlushesThenCloses) {
    AuthHarness auth;
    auto serverEvents = std::make_shared<Recorder>(), clientEvents = std::make_shared<Recorder>();
    auto serverFuture = serveOne(auth.auth, serverEvents);
    auto client = PeerConnection::makeClient(deps(auth.auth), "127.0.0.1", port());
    Recorder::wire(clientEvents, *client);
    client->sendAndClose(ping(auth.auth, "bye"), 0.05);
    client->start();
    ASSERT_TRUE(serverEvents->waitFor([](auto& r) { return r.commands.size() == 1 && r.losses == 1; }));
    EXPECT_EQ(serverEvents->commands[0].payload(), "bye");
    ASSERT_TRUE(clientEvents->waitFor([](auto& r) { return r.losses == 1; }));
    EXPECT_EQ(clientEvents->states, (std::vector<State>{State::preparing, State::ready, State::cancelled}));
    EXPECT_TRUE(await(serverFuture));
}

TEST_F(PeerLoopbackTest, SendAndCloseOnALinkThatNeverGetsReadyClosesByTheSafetyNet) {
    AuthHarness auth;
    // A TCP listener that accepts but never answers the WebSocket handshake.
    boost::asio::ip::tcp::socket silent(runtime.context());
    std::promise<void> accepted;
    acceptor.async_accept(silent, [&](boost::system::error_code) { accepted.set_value(); });
    auto events = std::make_shared<Recorder>();
    auto client = PeerConnection::makeClient(deps(auth.auth), "127.0.0.1", port());
    Recorder::wire(events, *client);
    const auto began = std::chrono::steady_clock::now();
    client->sendAndClose(ping(auth.auth, "never sent"), 0.05);
    client->start();
    ASSERT_TRUE(events->waitFor([](auto& r) { return r.losses == 1; }));
    const auto elapsed = std::chrono::steady_clock::now() - began;
    EXPECT_GE(elapsed, 350ms);
    EXPECT_LT(elapsed, std::chrono::duration<double>(PeerConnection::handshakeTimeoutSeconds / 2));
    EXPECT_EQ(events->states, (std::vector<State>{State::preparing, State::cancelled}));
    EXPECT_EQ(accepted.get_future().wait_for(testing::kDeadline), std::future_status::ready);
}

// The far end sends each packet kind; the link sorts it into its callback.
class PeerClassificationTest : public PeerLoopbackTest, public ::testing::WithParamInterface<bool> {};

util::Bytes magicBytes(const char (&magic)[5], std::size_t size, std::uint8_t fill) {
    util::Bytes out(size, fill);
    std::copy(magic, magic + 4, out.begin());
    return out;
}

TEST_P(PeerClassificationTest, EachPacketKindReachesItsCallback) {
    const bool withFZT2 = GetParam();
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto serverFuture = serveOne(auth.auth, events, withFZT2);
    RawClient raw(port());
    ASSERT_FALSE(raw.connect());

    AirPlayAudioPacket airPlay;
    airPlay.sequenceNumber = 9;
    airPlay.sampleRate = 44100;
    airPlay.channels = 2;
    airPlay.bits = 16;
    airPlay.pcm = {1, 2};
    MultiDisplayStreamPacket display;
    display.displayID = 3;
    const AudioFormatInfo format{48000, 2, 16, false, true};
    const util::Bytes tier2Short = magicBytes("FZT2", 17, 0x41);
    const util::Bytes tier2 = magicBytes("FZT2", 18, 0x42); // 1-byte inner frame 0x42
    const util::Bytes wrapped = magicBytes("FZFR", 5, 0x43);
    const util::Bytes ravivAvav = magicBytes("FZS2", 16, 0x44);
    for (const util::Bytes& message :
         {tier2Short, tier2, wrapped, ravivAvav, airPlay.pack(), StreamPackets::packAudio(util::Bytes{7, 7}, format),
          display.pack(), magicBytes("APAU", 28, 0) /* zero format: dropped */}) {
        ASSERT_FALSE(raw.write(message));
    }
    ASSERT_FALSE(raw.write(encode(ping(auth.auth, "marker")), false));

    const std::size_t expectedFrames = withFZT2 ? 1 : 2;
    ASSERT_TRUE(events->waitFor([&](auto& r) {
        return r.commands.size() == 1 && r.frames.size() == expectedFrames && r.ravivAvav.size() == 1 &&
               r.airPlay.size() == 1 && r.audio.size() == 1 && r.displays.size() == 1 &&
               r.fzt2.size() == (withFZT2 ? 1u : 0u);
    }));
    EXPECT_EQ(events->commands[0].payload(), "marker"); // the 17-byte "FZT2" was tried as a command and dropped
    if (withFZT2) {
        EXPECT_EQ(events->fzt2[0], tier2);
        EXPECT_EQ(events->frames, std::vector<util::Bytes>{util::Bytes{0x43}});
    } else {
        EXPECT_EQ(events->frames, (std::vector<util::Bytes>{util::Bytes{0x42}, util::Bytes{0x43}}));
    }
    EXPECT_EQ(events->ravivAvav[0], ravivAvav);
    EXPECT_EQ(events->airPlay[0], airPlay);
    EXPECT_EQ(events->audio[0].first, (util::Bytes{7, 7}));
    EXPECT_EQ(events->audio[0].second, format);
    EXPECT_EQ(events->displays[0], display);
    EXPECT_TRUE(await(serverFuture));
}

INSTANTIATE_TEST_SUITE_P(FZT2Listener, PeerClassificationTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithOnFZT2" : "FrameOnly"; });

TEST_F(PeerLoopbackTest, MediaSendersReachTheFarEndsCallbacks) {
    AuthHarness auth;
    auto serverEvents = std::make_shared<Recorder>(), clientEvents = std::make_shared<Recorder>();
    auto serverFuture = serveOne(auth.auth, serverEvents);
    auto client = startClient(auth.auth, clientEvents);
    auto server = await(serverFuture);
    ASSERT_TRUE(server);
    ASSERT_TRUE(serverEvents->waitFor([](auto& r) { return r.hasState(State::ready); }));

    const util::Bytes fzhv = StreamPackets::packH264Frame(util::Bytes{0, 0, 0, 1, 0x65}, true).value();
    const RelayFramePacket relay{RelayFramePacket::tierSecondary, 5, 123456, fzhv};
    MultiDisplayStreamPacket display;
    display.displayIndex = 1;
    display.videoData = {1, 2, 3};
    AirPlayAudioPacket airPlay;
    airPlay.sampleRate = 48000;
    airPlay.channels = 1;
    airPlay.bits = 32;
    airPlay.isFloat = true;
    const AudioFormatInfo format{44100, 2, 16, false, true};
    const util::Bytes ravivAvav = magicBytes("FZS2", 20, 0x55);

    server->sendFrame(fzhv);
    server->sendPrepackedFrame(relay.pack(), relay.isKeyframe(), true);
    server->sendMultiDisplayFrame(display);
    server->sendAudio(util::Bytes{9, 8, 7, 6}, format);
    server->sendAirPlayAudio(airPlay);
    server->sendRavivAvav(ravivAvav);

    ASSERT_TRUE(clientEvents->waitFor([](auto& r) {
        return r.frames.size() == 1 && r.fzt2.size() == 1 && r.displays.size() == 1 && r.audio.size() == 1 &&
               r.airPlay.size() == 1 && r.ravivAvav.size() == 1;
    }));
    EXPECT_EQ(clientEvents->frames[0], fzhv);
    EXPECT_EQ(RelayFramePacket::unpack(clientEvents->fzt2[0]), relay);
    EXPECT_EQ(clientEvents->displays[0], display);
    EXPECT_EQ(clientEvents->audio[0].first, (util::Bytes{9, 8, 7, 6}));
    EXPECT_EQ(clientEvents->audio[0].second, format);
    EXPECT_EQ(clientEvents->airPlay[0], airPlay);
    EXPECT_EQ(clientEvents->ravivAvav[0], ravivAvav);
    EXPECT_TRUE(serverEvents->errors.empty());
}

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
    EXPECT_TRUE(await(serverFuture));
}

// What the far end does wrong; the link must end cleanly, once, with the receive line.
struct BadInputCase {
    const char* name;
    bool oversized;
    boost::beast::websocket::close_code expectedCloseCode;
};

class PeerBadInputTest : public PeerLoopbackTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(PeerBadInputTest, EndsTheLinkOnceWithoutCrashing) {
    platform::fake::ScopedDiagCapture capture;
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto serverFuture = serveOne(auth.auth, events);
    RawClient raw(port());
    ASSERT_FALSE(raw.connect());
    ASSERT_TRUE(events->waitFor([](auto& r) { return r.hasState(State::ready); }));
    if (GetParam().oversized) {
        raw.write(util::Bytes(16 * 1024 * 1024 + 1, 0x5A)); // may fail half-way: the far end gives up on it
    } else {
        // A masked binary frame with all reserved bits set: a protocol violation.
        raw.writeRaw(util::Bytes{0xF2, 0x81, 1, 2, 3, 4, 0x10});
    }
    // The link answers with a close frame naming the fault.
    auto [error, none] = raw.read();
    EXPECT_EQ(error, boost::beast::websocket::error::closed);
    EXPECT_EQ(raw.closeReason().code, GetParam().expectedCloseCode);
    ASSERT_TRUE(events->waitFor([](auto& r) { return r.losses == 1; }));
    EXPECT_EQ(events->states.back(), State::failed);
    const auto lines = capture.sink().lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("PeerConnection 接收中斷: "); }),
              1);
    auto server = await(serverFuture);
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->isClosedState());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PeerBadInputTest,
    ::testing::Values(BadInputCase{"Oversized", true, boost::beast::websocket::close_code::too_big},
                      BadInputCase{"Malformed", false, boost::beast::websocket::close_code::protocol_error}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tevorin::net
