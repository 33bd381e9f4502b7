/*
 * Tests PeerConnection over an in-memory far end set up by MemoryPeerTest: `advance` moves the
 * fixture's clock, `pump` runs pending work, and `pumpLinksOnly` runs link work while leaving the
 * main queue alone. Each test signs with an AuthHarness, collects commands, states, losses, errors
 * and media events in a Recorder, and opens a server or client connection over a FarEnd that
 * handshakes, writes, reads and closes like a websocket peer. The helpers below encode commands,
 * build pings through the harness and forge magic-prefixed byte messages. The cases cover PIN
 * gating, queueing before readiness, sendAndClose draining, packet classification, bad input, idle
 * pings, injected failures, message budgets, main-thread backpressure and address backoff.
 */
#include "net/PeerConnection.hpp"

#include "MemoryPeer.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "net/RelayFramePacket.hpp"
#include "support/WebSocketFrames.hpp"
#include "unit/protocol/AuthHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tevorin::net {
namespace {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::testing::AuthHarness;
using testing::FarEnd;
using testing::MemoryPeerTest;
using testing::Recorder;
using Mode = PeerConnection::Mode;
using State = PeerConnection::State;
namespace websocket = boost::beast::websocket;

// `value()` is taken without a check, so every message built in these tests is expected to encode.
std::string encode(const CommandMessage& message) {
    return message.encoded().value();
}

// The identity is fixed at t1/Teacher, and the harness auth is used for every ping, so the PIN
// tests can count on these pings passing the gate.
CommandMessage ping(const protocol::ClassroomAuth& auth, std::string payload) {
    return CommandMessage(auth, CommandType::ping, "t1", "Teacher", std::move(payload));
}

// Copies the received bytes byte for byte, so a frame can be compared directly with the string
// from `encode`.
std::string text(const util::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Fills `size` bytes with `fill`, then overwrites the first four with the magic and leaves out its
// terminating NUL. For example, `magicBytes("FZFR", 5, 0x43)` gives the four magic bytes followed
// by one 0x43. `size` must be at least 4.
util::Bytes magicBytes(const char (&magic)[5], std::size_t size, std::uint8_t fill) {
    util::Bytes out(size, fill);
    std::copy(magic, magic + 4, out.begin());
    return out;
}

// In `far.write`, `true` sends a text frame and `false` a binary one. The link decodes both into
// commands, in the order they arrive.
TEST_F(MemoryPeerTest, TextAndBinaryCommandsAreBothAccepted) {
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events);
    ASSERT_EQ(far.write(encode(ping(auth.auth, "as-text")), true), FarEnd::Error{});
    ASSERT_EQ(far.write(encode(ping(auth.auth, "as-binary")), false), FarEnd::Error{});
    ASSERT_EQ(events->commands.size(), 2u);
    EXPECT_EQ(events->commands[0].payload(), "as-text");
    EXPECT_EQ(events->commands[1].payload(), "as-binary");
    // Everything a PeerConnection sends is binary, commands included.
    server->send(ping(auth.auth, "reply"));
    auto reply = far.read();
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->error);
    EXPECT_TRUE(far.gotBinary());
    EXPECT_EQ(text(reply->bytes), encode(ping(auth.auth, "reply")));
}

// openServer already connected the Recorder as one listener. A second listener is added, and a
// third is disconnected before the write, so the ping reaches exactly two listeners and the
// disconnected one stays empty.
TEST_F(MemoryPeerTest, EveryListenerOfAnEventHearsIt) {
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events);
    std::vector<std::string> second, dropped;
    server->onCommand.connect([&](const CommandMessage& message) { second.push_back(message.payload().value()); });
    auto gone = server->onCommand.connect([&](const CommandMessage& m) { dropped.push_back(m.payload().value()); });
    gone.disconnect();
    ASSERT_EQ(far.write(encode(ping(auth.auth, "both")), false), FarEnd::Error{});
    ASSERT_EQ(events->commands.size(), 1u);
    EXPECT_EQ(second, std::vector<std::string>{"both"});
    EXPECT_TRUE(dropped.empty());
}

TEST_F(MemoryPeerTest, UnsignedCommandIsRefusedWhenAPINIsSet) {
    platform::fake::ScopedDiagCapture capture;
    // The settings `{"1357", false}` give the classroom a PIN, which turns on tag checking for
    // incoming commands.
    AuthHarness auth({"1357", false});
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events);
    // The last field of `fromFields` is the tag; here it is nullopt. With a PIN set, the link
    // drops this lock and logs the diagnostic line instead of raising onCommand.
    const auto unsigned_ =
        CommandMessage::fromFields(CommandType::lock, "t1", "Teacher", std::nullopt, auth.auth.now(), std::nullopt);
    ASSERT_EQ(far.write(encode(unsigned_), false), FarEnd::Error{});
    ASSERT_EQ(far.write(encode(ping(auth.auth, "signed")), false), FarEnd::Error{}); // signed by construction
    ASSERT_EQ(events->commands.size(), 1u);
    EXPECT_EQ(events->commands[0].payload(), "signed");
    EXPECT_TRUE(
        capture.sink().contains("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=Teacher"));
    EXPECT_TRUE(server->isReady()); // a refused message leaves the link open
}

// Before start the send queue holds 64 commands, so the 65th (payload "64") is dropped. The send
// made after readiness goes out behind the flushed 64, which gives 65 received, with index 64
// being "after-ready".
TEST_F(MemoryPeerTest, CommandsQueuedBeforeReadinessFlushInOrderAndThe65thIsDropped) {
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto client = makeConnection(Mode::client, far, auth.auth, events);
    for (int i = 0; i < 65; ++i)
        client->send(ping(auth.auth, std::to_string(i)));
    client->start();
    // The far end's `accept` finishes the websocket handshake. Only after that does the client
    // reach ready and flush its queue.
    ASSERT_EQ(far.accept(), FarEnd::Error{});
    ASSERT_TRUE(events->hasState(State::ready));
    client->send(ping(auth.auth, "after-ready"));
    std::vector<std::string> received;
    // `read` yields nothing once no more messages are waiting, and that ends the loop.
    while (auto message = far.read()) {
        ASSERT_FALSE(message->error);
        received.push_back(CommandMessage::decode(text(message->bytes), auth.auth)->payload().value());
    }
    ASSERT_EQ(received.size(), 65u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(received[i], std::to_string(i));
    EXPECT_EQ(received[64], "after-ready");
}

TEST_F(MemoryPeerTest, SendAndCloseDeliversTheCommandThenClose1000AndOneLoss) {
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events);

    // Once sendAndClose is called, the link refuses further sends. The later send and the second
    // sendAndClose therefore put nothing on the wire: the far end reads only "last" and then a
    // normal close.
    server->sendAndClose(ping(auth.auth, "last"));
    server->send(ping(auth.auth, "ignored"));
    server->sendAndClose(ping(auth.auth, "ignored too"));
    auto last = far.read();
    ASSERT_TRUE(last);
    ASSERT_FALSE(last->error);
    EXPECT_EQ(text(last->bytes), encode(ping(auth.auth, "last")));
    auto close = far.read(); // and the far end answers the close
    ASSERT_TRUE(close);
    EXPECT_EQ(close->error, websocket::error::closed);
    EXPECT_EQ(far.closeReason().code, websocket::close_code::normal);

    EXPECT_EQ(events->losses, 1);
    EXPECT_TRUE(events->hasState(State::cancelled));
    // Closing an already ended link and letting time pass must not raise a second loss or a second
    // cancelled state.
    server->close(); // one more path to the end: still one notification
    advance(1);
    EXPECT_EQ(events->losses, 1);
    EXPECT_EQ(std::count(events->states.begin(), events->states.end(), State::cancelled), 1);
}

// The drain delay starts when the close frame is out, whether or not the peer ever answers it.
TEST_F(MemoryPeerTest, SendAndCloseDrainStartsWhenTheCloseFrameIsWritten) {
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events);

    // 0.05 is the drain delay. `pump` writes the ping and the close frame, and the loss is due
    // exactly 0.05 later: nothing at 0.049, one loss at 0.050.
    server->sendAndClose(ping(auth.auth, "last"), 0.05);
    pump(); // the far end reads nothing, so it never answers the close
    advance(0.049);
    EXPECT_EQ(events->losses, 0);
    EXPECT_TRUE(server->isReady());
    advance(0.001);
    EXPECT_EQ(events->losses, 1);
    EXPECT_EQ(events->states.back(), State::cancelled);
    // Everything was out before the link ended.
    EXPECT_EQ(text(far.read().value().bytes), encode(ping(auth.auth, "last")));
    EXPECT_EQ(far.read().value().error, websocket::error::closed);
    EXPECT_EQ(far.closeReason().code, websocket::close_code::normal);
}

// A sendAndClose before start is queued like a send. After the handshake "bye" is flushed, the
// later send is ignored, and the 0.05 drain runs from when the close frame goes out.
TEST_F(MemoryPeerTest, SendAndCloseBeforeReadinessFlushesThenCloses) {
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto client = makeConnection(Mode::client, far, auth.auth, events);
    client->sendAndClose(ping(auth.auth, "bye"), 0.05);
    client->send(ping(auth.auth, "ignored"));
    client->start();
    ASSERT_EQ(far.accept(), FarEnd::Error{});
    EXPECT_TRUE(client->isReady());
    EXPECT_EQ(CommandMessage::decode(text(far.read().value().bytes), auth.auth)->payload(), "bye");
    advance(0.049);
    EXPECT_EQ(events->losses, 0);
    advance(0.001);
    EXPECT_EQ(events->losses, 1);
    EXPECT_EQ(events->states, (std::vector<State>{State::preparing, State::ready, State::cancelled}));
    // After the drain, a read returns an error instead of data.
    EXPECT_FALSE(far.read().value().error == FarEnd::Error{}); // the stream ended
}

// Without a handshake there is never a close frame to start the drain, so minimumSafetyNetDelay,
// counted here from start, ends the link. Nothing happens a millisecond before it; at the delay
// there is one loss, with the state going straight from preparing to cancelled.
TEST_F(MemoryPeerTest, SendAndCloseOnALinkThatNeverGetsReadyClosesByTheSafetyNet) {
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd(); // never answers the handshake
    auto client = makeConnection(Mode::client, far, auth.auth, events);
    client->sendAndClose(ping(auth.auth, "never sent"), 0.05);
    client->start();
    advance(PeerConnection::minimumSafetyNetDelay - 0.001);
    EXPECT_EQ(events->losses, 0);
    advance(0.001);
    EXPECT_EQ(events->losses, 1);
    EXPECT_EQ(events->states, (std::vector<State>{State::preparing, State::cancelled}));
}

// The far end sends each packet kind; the link sorts it into its event.
class PeerClassificationTest : public MemoryPeerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerClassificationTest, EachPacketKindReachesItsEvent) {
    // The parameter decides whether openServer attaches an FZT2 listener. With one, a complete
    // FZT2 message goes to `fzt2` unchanged; without one, its inner frame is unwrapped into
    // `frames`.
    const bool withFZT2 = GetParam();
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events, withFZT2);

    AirPlayAudioPacket airPlay;
    airPlay.sequenceNumber = 9;
    airPlay.sampleRate = 44100;
    airPlay.channels = 2;
    airPlay.bits = 16;
    airPlay.pcm = {1, 2};
    MultiDisplayStreamPacket display;
    display.displayID = 3;
    const AudioFormatInfo format{48000, 2, 16, false, true};
    // Eighteen bytes carry a one-byte inner frame, so seventeen leaves none. This message is
    // neither classified nor, as the marker check shows, accepted as a command.
    const util::Bytes tier2Short = magicBytes("FZT2", 17, 0x41);
    const util::Bytes tier2 = magicBytes("FZT2", 18, 0x42); // 1-byte inner frame 0x42
    // A five-byte wrapper whose four-byte magic is the whole header, so `frames` gets the single
    // byte 0x43 in both modes.
    const util::Bytes wrapped = magicBytes("FZFR", 5, 0x43);
    const util::Bytes ravivAvav = magicBytes("FZS2", 16, 0x44);
    for (const util::Bytes& message :
         {tier2Short, tier2, wrapped, ravivAvav, airPlay.pack(), StreamPackets::packAudio(util::Bytes{7, 7}, format),
          display.pack(), magicBytes("APAU", 28, 0) /* zero format: dropped */}) {
        // Each write goes through the default frame kind of `far.write`. Only the marker
        // afterwards is sent explicitly as binary.
        ASSERT_EQ(far.write(message), FarEnd::Error{});
    }
    ASSERT_EQ(far.write(encode(ping(auth.auth, "marker")), false), FarEnd::Error{});

    EXPECT_EQ(events->commands.size(), 1u);
    EXPECT_EQ(events->commands[0].payload(), "marker"); // the 17-byte "FZT2" was tried as a command and dropped
    if (withFZT2) {
        EXPECT_EQ(events->fzt2, std::vector<util::Bytes>{tier2});
        EXPECT_EQ(events->frames, std::vector<util::Bytes>{util::Bytes{0x43}});
    } else {
        EXPECT_TRUE(events->fzt2.empty());
        EXPECT_EQ(events->frames, (std::vector<util::Bytes>{util::Bytes{0x42}, util::Bytes{0x43}}));
    }
    EXPECT_EQ(events->ravivAvav, std::vector<util::Bytes>{ravivAvav});
    EXPECT_EQ(events->airPlay, std::vector<AirPlayAudioPacket>{airPlay});
    ASSERT_EQ(events->audio.size(), 1u);
    EXPECT_EQ(events->audio[0].first, (util::Bytes{7, 7}));
    EXPECT_EQ(events->audio[0].second, format);
    EXPECT_EQ(events->displays, std::vector<MultiDisplayStreamPacket>{display});
}

INSTANTIATE_TEST_SUITE_P(FZT2Listener, PeerClassificationTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithOnFZT2" : "FrameOnly"; });

// openPair connects a server and a client to each other in memory. Each media sender on the server
// must come out as the matching event on the client, with contents that compare equal.
TEST_F(MemoryPeerTest, MediaSendersReachTheFarEndsEvents) {
    AuthHarness auth;
    auto serverEvents = std::make_shared<Recorder>(), clientEvents = std::make_shared<Recorder>();
    auto [server, client] = openPair(auth.auth, serverEvents, clientEvents);
    ASSERT_TRUE(server->isReady());
    ASSERT_TRUE(client->isReady());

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
    // A relay packet sent prepacked arrives on the client's `fzt2` event, and unpacking it gives
    // back the same tier, numbers and inner frame.
    server->sendPrepackedFrame(relay.pack(), relay.isKeyframe(), true);
    server->sendMultiDisplayFrame(display);
    server->sendAudio(util::Bytes{9, 8, 7, 6}, format);
    server->sendAirPlayAudio(airPlay);
    server->sendRavivAvav(ravivAvav);
    pump();

    EXPECT_EQ(clientEvents->frames, std::vector<util::Bytes>{fzhv});
    ASSERT_EQ(clientEvents->fzt2.size(), 1u);
    EXPECT_EQ(RelayFramePacket::unpack(clientEvents->fzt2[0]), relay);
    EXPECT_EQ(clientEvents->displays, std::vector<MultiDisplayStreamPacket>{display});
    ASSERT_EQ(clientEvents->audio.size(), 1u);
    EXPECT_EQ(clientEvents->audio[0].first, (util::Bytes{9, 8, 7, 6}));
    EXPECT_EQ(clientEvents->audio[0].second, format);
    EXPECT_EQ(clientEvents->airPlay, std::vector<AirPlayAudioPacket>{airPlay});
    EXPECT_EQ(clientEvents->ravivAvav, std::vector<util::Bytes>{ravivAvav});
    // None of the six sends reported an error on the sending side.
    EXPECT_TRUE(serverEvents->errors.empty());
}

// A sender pacing one frame over many links goes on from this hook: it must run whether the link
// takes the frame or refuses it.
TEST_F(MemoryPeerTest, APrepackedFramesHookRunsOnTheStrandOnceTakenOrRefused) {
    AuthHarness auth;
    auto serverEvents = std::make_shared<Recorder>(), clientEvents = std::make_shared<Recorder>();
    auto [server, client] = openPair(auth.auth, serverEvents, clientEvents);
    const util::Bytes fzhv = StreamPackets::packH264Frame(util::Bytes{0, 0, 0, 1, 0x65}, true).value();
    const auto wire = std::make_shared<const util::Bytes>(StreamPackets::packWireFrame(fzhv).wire);
    int taken = 0;

    // The hook does not run inside sendPrepackedFrame; it runs on the next pump. After close, the
    // refused frame still runs it, so `taken` reaches 2 while the client keeps its single frame.
    server->sendPrepackedFrame(wire, true, true, [&] { ++taken; });
    EXPECT_EQ(taken, 0);
    pump();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(clientEvents->frames, std::vector<util::Bytes>{fzhv});

    server->close();
    server->sendPrepackedFrame(wire, true, true, [&] { ++taken; });
    pump();
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(clientEvents->frames.size(), 1u);
}

// What the far end does wrong; the link must end cleanly, once, with the receive line.
struct BadInputCase {
    const char* name;
    // True selects a message one byte over `maxMessageBytes`; false selects a malformed raw frame.
    bool oversized;
    // The close code the far end must read from the link's close frame.
    websocket::close_code expectedCloseCode;
};

class PeerBadInputTest : public MemoryPeerTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(PeerBadInputTest, EndsTheLinkOnceWithoutCrashing) {
    platform::fake::ScopedDiagCapture capture;
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events);
    if (GetParam().oversized) {
        // The size comes from a default TransportParameters. The write result is not checked,
        // because the link stops reading partway through.
        far.write(util::Bytes(TransportParameters{}.maxMessageBytes + 1, 0x5A)); // the link gives up half-way
    } else {
        // A masked binary frame with all reserved bits set: a protocol violation.
        far.writeRaw(util::Bytes{0xF2, 0x81, 1, 2, 3, 4, 0x10});
    }
    // The link answers with a close frame naming the fault.
    auto close = far.read();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->error, websocket::error::closed);
    EXPECT_EQ(far.closeReason().code, GetParam().expectedCloseCode);
    EXPECT_EQ(events->losses, 1);
    EXPECT_EQ(events->states.back(), State::failed);
    // Exactly one line with the receive-interrupted prefix is allowed, however the failure reaches
    // the link.
    const auto lines = capture.sink().lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("PeerConnection 接收中斷: "); }),
              1);
    EXPECT_TRUE(server->isClosedState());
}

INSTANTIATE_TEST_SUITE_P(Inputs, PeerBadInputTest,
                         ::testing::Values(BadInputCase{"Oversized", true, websocket::close_code::too_big},
                                           BadInputCase{"Malformed", false, websocket::close_code::protocol_error}),
                         [](const auto& info) { return std::string(info.param.name); });

// A ping after 10 s of silence; a peer that answers keeps the link, one that does not loses it
// 20 s after it last sent anything.
class PeerIdleTest : public MemoryPeerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerIdleTest, SilenceGetsAPingAndThenEndsTheLink) {
    const bool farAnswers = GetParam();
    platform::fake::ScopedDiagCapture capture;
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events);
    // Only the answering far end starts a read. Without a pending read the far end neither answers
    // nor counts pings, which is what makes the silent case silent.
    if (farAnswers) {
        EXPECT_FALSE(far.read()); // armed: Beast answers pings while it reads
    }
    advance(5);
    // This command comes 5 s in and restarts the silence. The timings below count from it: a ping
    // at half of idleTimeoutSeconds, and for a silent peer the end at the full value.
    ASSERT_EQ(far.write(encode(ping(auth.auth, "still here")), false), FarEnd::Error{}); // the silence starts over
    advance(PeerConnection::idleTimeoutSeconds / 2 - 0.001);
    EXPECT_EQ(far.pingsReceived, 0);
    advance(0.001);
    EXPECT_EQ(far.pingsReceived, farAnswers ? 1 : 0);
    advance(PeerConnection::idleTimeoutSeconds / 2 - 0.001);
    EXPECT_EQ(events->losses, 0);
    advance(0.001);
    if (farAnswers) {
        EXPECT_TRUE(server->isReady());
        advance(10 * PeerConnection::idleTimeoutSeconds);
        EXPECT_TRUE(server->isReady());
        // Ten idle periods hold twenty half-periods, so at least ten pings must have arrived while
        // answers kept the link up.
        EXPECT_GE(far.pingsReceived, 10);
    } else {
        EXPECT_EQ(events->losses, 1);
        EXPECT_EQ(events->states.back(), State::failed);
        // The expected line ends with Beast's own message for its timeout error, so it follows
        // Beast's wording.
        const std::string timedOut = boost::system::error_code(boost::beast::error::timeout).message();
        EXPECT_TRUE(capture.sink().contains("PeerConnection 接收中斷: " + timedOut));
    }
}

INSTANTIATE_TEST_SUITE_P(FarEnd, PeerIdleTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Answers" : "Silent"; });

// Beast's failure injection: the n-th operation on our side of the stream fails, for every n up
// to a run that fails nowhere. Whatever breaks, the owner hears of the end exactly once.
TEST_F(MemoryPeerTest, EveryInjectedTransportFailureIsReportedOnce) {
    AuthHarness auth;
    bool completed = false;
    // `n` grows from 1 until a run passes with no injected failure, with a cap below 100. Each run
    // builds a fresh far end and connection.
    for (std::size_t n = 1; n < 100 && !completed; ++n) {
        SCOPED_TRACE("failing operation " + std::to_string(n));
        boost::beast::test::fail_count failures(n);
        auto events = std::make_shared<Recorder>();
        auto& far = farEnd();
        // `failures` makes the n-th operation on the server's side of the stream fail.
        auto server = makeConnection(Mode::server, far, auth.auth, events, true, &failures);
        server->start();
        const bool handshook = far.handshake() == FarEnd::Error{};
        if (handshook) {
            far.write(encode(ping(auth.auth, "in")), false);
            server->send(ping(auth.auth, "out"));
            auto reply = far.read();
            completed = events->commands.size() == 1 && reply && !reply->error && events->losses == 0;
        }
        // Whatever failed, the link has either ended with one loss in a terminal state, or it is
        // still up and has reported exactly one send error.
        if (!completed) {
            // Ended (one loss, a terminal state) or still up with a send error reported.
            const bool ended = events->losses == 1 &&
                               (events->states.back() == State::failed || events->states.back() == State::cancelled);
            EXPECT_TRUE(ended || (events->losses == 0 && events->errors.size() == 1));
        }
        // Both ends are closed and pumped, so every run must finish with exactly one loss,
        // including runs where the link had stayed up.
        server->close();
        far.socket().close();
        pump();
        EXPECT_EQ(events->losses, 1);
    }
    EXPECT_TRUE(completed);
}

} // namespace
} // namespace tevorin::net

namespace tevorin::net {
namespace {

// A header that announces `length` bytes without carrying them, so tests can send a message in
// pieces.
util::Bytes clientFrameHeader(std::uint64_t length) {
    const auto header = test_support::clientFrameHeader(length);
    return util::Bytes(header.begin(), header.end());
}

// FZFR followed by `size`-4 bytes of 0x61, so its frame event is `size - frameHeaderSize` bytes
// long.
util::Bytes wrappedFrame(std::size_t size) {
    return magicBytes("FZFR", size, 0x61);
}

struct LimitCase {
    const char* name;
    const char* pin;          // none: no classroom PIN
    bool commandFirst;        // a ping before the large message
    bool commandSigned;       // with the right tag (only matters with a PIN)
    std::size_t messageBytes; // the frame message that follows
    // Whether the frame reaches `frames`, or the link ends with a too_big close.
    bool arrives;
};

class PeerMessageLimitTest : public MemoryPeerTest, public ::testing::WithParamInterface<LimitCase> {};

// A peer may make us hold a large message only once it has sent a command that passed the gate.
TEST_P(PeerMessageLimitTest, LargeMessagesNeedAValidCommandFirst) {
    platform::fake::ScopedDiagCapture capture;
    const auto& param = GetParam();
    AuthHarness auth(protocol::ClassroomAuth::LaunchSettings{
        param.pin ? std::optional<std::string>(param.pin) : std::nullopt, false});
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events);
    if (param.commandFirst) {
        // The unsigned variant carries a 44-character tag that is not the harness's. With a PIN
        // set it is refused, and without a PIN the cases here do not use it.
        auto command = param.commandSigned ? ping(auth.auth, "hi")
                                           : CommandMessage::fromFields(CommandType::ping, "t1", "Teacher", "hi",
                                                                        auth.auth.now(), std::string(44, 'A'));
        ASSERT_EQ(far.write(encode(command), false), FarEnd::Error{});
    }
    // The result is not checked, because in the failing cases the link closes mid-message.
    far.write(wrappedFrame(param.messageBytes));
    pump();
    if (param.arrives) {
        ASSERT_EQ(events->frames.size(), 1u);
        EXPECT_EQ(events->frames[0].size(), param.messageBytes - StreamPackets::frameHeaderSize);
        EXPECT_TRUE(server->isReady());
    } else {
        EXPECT_TRUE(events->frames.empty());
        EXPECT_EQ(events->losses, 1);
        auto close = far.read();
        ASSERT_TRUE(close);
        EXPECT_EQ(far.closeReason().code, websocket::close_code::too_big);
    }
}

// untrustedMessageBytes is the limit before any command: exactly that size arrives, and one byte
// more ends the link. After an accepted command even 15 MiB arrives, but a refused tag leaves the
// limit in place, so 100 KiB fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerMessageLimitTest,
    ::testing::Values(LimitCase{"SmallBeforeAnyCommand", nullptr, false, false, PeerLink::untrustedMessageBytes, true},
                      LimitCase{"LargeBeforeAnyCommand", nullptr, false, false, PeerLink::untrustedMessageBytes + 1,
                                false},
                      LimitCase{"KeyframeAfterACommand", nullptr, true, true, 15 * 1024 * 1024, true},
                      LimitCase{"KeyframeAfterASignedCommand", "246810", true, true, 15 * 1024 * 1024, true},
                      LimitCase{"LargeAfterARefusedTag", "246810", true, false, 100 * 1024, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryPeerTest, UnfinishedMessagesShareOneBudget) {
    platform::fake::ScopedDiagCapture capture;
    AuthHarness auth;
    // Every link opened by this fixture after this line draws on one shared 12 MiB budget.
    budget = std::make_shared<MessageBudget>(12 * 1024 * 1024);
    auto firstEvents = std::make_shared<Recorder>(), secondEvents = std::make_shared<Recorder>();
    auto& first = farEnd();
    auto& second = farEnd();
    auto a = openServer(first, auth.auth, firstEvents);
    auto b = openServer(second, auth.auth, secondEvents);
    for (auto* far : {&first, &second})
        ASSERT_EQ(far->write(encode(ping(auth.auth, "hello")), false), FarEnd::Error{});

    // Each declares 8 MiB and sends 7 MiB of it: the first fits, the second would pass the budget.
    const std::size_t declared = 8 * 1024 * 1024, sent = 7 * 1024 * 1024;
    for (auto* far : {&first, &second}) {
        auto bytes = clientFrameHeader(declared);
        bytes.insert(bytes.end(), sent, 0x61);
        // The magic is written over the first four payload bytes, so the finished message is an
        // FZFR wrapper.
        std::copy_n("FZFR", 4, bytes.end() - static_cast<std::ptrdiff_t>(sent));
        far->writeRaw(bytes);
    }
    // The first link holds 7 MiB, within the 12 MiB. The second would bring the total to 14 MiB,
    // so that link alone ends, reporting no buffer space.
    EXPECT_TRUE(a->isReady());
    EXPECT_EQ(firstEvents->losses, 0);
    EXPECT_EQ(secondEvents->losses, 1);
    EXPECT_TRUE(capture.sink().contains("PeerConnection 接收中斷: No buffer space available"));
    EXPECT_GE(budget->used(), sent);
    EXPECT_LE(budget->used(), budget->capacity());

    // The first finishes its message; what it held goes back.
    first.writeRaw(util::Bytes(declared - sent, 0x61));
    // The remaining 1 MiB completes the 8 MiB message. The frame arrives minus its header, and
    // every held byte goes back to the budget.
    ASSERT_EQ(firstEvents->frames.size(), 1u);
    EXPECT_EQ(firstEvents->frames[0].size(), declared - StreamPackets::frameHeaderSize);
    EXPECT_EQ(budget->used(), 0u);
}

TEST_F(MemoryPeerTest, ALargeMessageMustFinishInTime) {
    platform::fake::ScopedDiagCapture capture;
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events);
    ASSERT_EQ(far.write(encode(ping(auth.auth, "hello")), false), FarEnd::Error{});

    // Declares 1 MiB, sends 200 KiB, then trickles one byte every 5 s.
    auto bytes = clientFrameHeader(1024 * 1024);
    bytes.insert(bytes.end(), 200 * 1024, 0x61);
    far.writeRaw(bytes);
    // A byte now and then keeps the idle watchdog quiet, but not the deadline.
    for (int i = 0; i < 11; ++i) {
        advance(5);
        far.writeRaw(util::Bytes{0x61});
    }
    EXPECT_TRUE(server->isReady());
    // The link is still up after 55 s of trickle and has ended after 61, so the per-message
    // deadline falls between those two times.
    advance(6);
    EXPECT_EQ(events->losses, 1);
    EXPECT_TRUE(capture.sink().contains("PeerConnection 訊息逾時未完成（peer.test:4477）"));
}

TEST_F(MemoryPeerTest, AFloodingLinkWaitsForTheMainThreadInsteadOfQueueingWithoutEnd) {
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events);
    // Written straight into the stream: the far end's own writes would run the main queue.
    auto sendPing = [&](const std::string& payload) {
        const auto command = encode(ping(auth.auth, payload));
        auto frame = test_support::clientFrameHeader(command.size()) + command;
        boost::asio::write(far.socket(), boost::asio::buffer(frame));
    };
    // Raw writes followed by pumpLinksOnly let the link read as much as it will without the main
    // queue draining. The link stops at maxUndeliveredCommands waiting deliveries instead of
    // queueing all 100.
    for (int i = 0; i < 100; ++i)
        sendPing(std::to_string(i));
    pumpLinksOnly();
    EXPECT_EQ(mainQueue->pendingCount(), static_cast<std::size_t>(PeerConnection::maxUndeliveredCommands));
    // Running the main queue lets the link read again, and all 100 commands arrive in order.
    pump();
    ASSERT_EQ(events->commands.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(events->commands[static_cast<std::size_t>(i)].payload(), std::to_string(i));

    // Large commands count by their bytes: two of 600 KiB reach the bound.
    const std::string large(600 * 1024, 'x');
    for (int i = 0; i < 3; ++i)
        sendPing(large);
    pumpLinksOnly();
    EXPECT_EQ(mainQueue->pendingCount(), 2u);
    pump();
    EXPECT_EQ(events->commands.size(), 103u);
}

// A ping is answered on the link itself unless a command still waits for the main thread ahead of
// it: then it waits its turn, so a pong never overtakes a command.
TEST_F(MemoryPeerTest, APingIsAnsweredOnTheLinkUnlessACommandWaitsAheadOfIt) {
    AuthHarness auth;
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = makeConnection(Mode::server, far, auth.auth, events);
    // Installs the builder the link uses to answer a ping by itself. Here it echoes the ping's
    // payload in a pong.
    server->answerPings([&](std::optional<std::string> payload) {
        return CommandMessage(auth.auth, CommandType::pong, "s1", "Student", std::move(payload));
    });
    server->start();
    ASSERT_EQ(far.handshake(), FarEnd::Error{});
    auto writeRaw = [&](const CommandMessage& message) {
        const auto command = encode(message);
        auto frame = test_support::clientFrameHeader(command.size()) + command;
        boost::asio::write(far.socket(), boost::asio::buffer(frame));
    };

    writeRaw(CommandMessage(auth.auth, CommandType::lock, "t1", "Teacher", std::nullopt));
    writeRaw(ping(auth.auth, "behind"));
    // The lock waits for the main thread, so the ping behind it waits too, which makes two pending
    // deliveries and nothing on the wire.
    pumpLinksOnly();
    EXPECT_EQ(mainQueue->pendingCount(), 2u);
    EXPECT_FALSE(far.read()) << "the pong overtook the lock";
    // A ping that waited behind a command is delivered to onCommand like any other command and
    // gets no pong, so the owner sees "behind".
    ASSERT_EQ(events->commands.size(), 2u);
    EXPECT_EQ(events->commands[0].type(), CommandType::lock);
    EXPECT_EQ(events->commands[1].payload(), "behind");

    // With nothing waiting ahead of it, this ping is answered on the link: nothing reaches the
    // main queue and the owner never sees it.
    writeRaw(ping(auth.auth, "alone"));
    pumpLinksOnly();
    EXPECT_EQ(mainQueue->pendingCount(), 0u);
    auto reply = far.read();
    ASSERT_TRUE(reply);
    auto pong = CommandMessage::parse(text(reply->bytes));
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type(), CommandType::pong);
    EXPECT_EQ(pong->payload(), "alone");
    EXPECT_EQ(events->commands.size(), 2u);
}

// Each refused tag counts against the peer's address; once it is backing off, its link ends and
// its next link is not admitted.
TEST_F(MemoryPeerTest, RefusedTagsEndTheLinkOnceTheAddressBacksOff) {
    platform::fake::ScopedDiagCapture capture;
    AuthHarness auth({"246810", false});
    // The admission uses the fixture's clock. The ticket goes into `nextTicket`, so the next link
    // the fixture opens is counted against this address.
    LinkAdmission admission(clock);
    const auto address = boost::asio::ip::make_address("198.18.0.66");
    nextTicket = admission.admit(address);
    auto events = std::make_shared<Recorder>();
    auto& far = farEnd();
    auto server = openServer(far, auth.auth, events);
    auto guess = CommandMessage::fromFields(CommandType::lock, "t1", "Teacher", std::nullopt, auth.auth.now(),
                                            std::string(44, 'A'));
    // Each lock carries a wrong 44-character tag and is refused. Up to freeFailures refusals cost
    // nothing and leave the link ready.
    for (int i = 0; i < LinkAdmission::Limits{}.freeFailures; ++i)
        ASSERT_EQ(far.write(encode(guess), false), FarEnd::Error{});
    EXPECT_TRUE(server->isReady());
    // One refusal beyond freeFailures puts the address into backoff. The link ends, so this
    // write's result is not checked.
    far.write(encode(guess), false);
    pump();
    EXPECT_EQ(events->losses, 1);
    EXPECT_TRUE(events->commands.empty());
    // While the address is backing off, a new admission returns nullptr, and the ended link no
    // longer counts toward linkCount.
    EXPECT_EQ(admission.admit(address), nullptr);
    EXPECT_EQ(admission.linkCount(), 0u); // the ended link gave its place back
}

} // namespace
} // namespace tevorin::net
