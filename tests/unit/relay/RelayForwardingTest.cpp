/*
 * Drives a RelayEngine through an in-process harness and checks how it forwards teacher media and
 * commands to students and to this node. The ForwardingTest fixture moves the clock forward and
 * records each frame the engine hands to local playback, then starts the engine. Each test opens
 * links with teacher(), student() or dialledStudent(), pushes media or commands in, and reads back
 * what each far end received. The tests cover keyframe caching, tier routing, congestion moves,
 * degrade orders, keyframe-request throttling and the direction of control messages, together with
 * the telemetry counters each path updates.
 */
#include "RelayEngineHarness.hpp"

#include "relay/RelayDegradePayload.hpp"

namespace tevorin::relay::testing {
namespace {

// Builds the packet these tests use as audio: the header size plus four bytes, all set to marker,
// with the first four bytes then replaced by the FZS2 tag. Different markers give packets that
// compare unequal, so the order of arrival can be checked.
util::Bytes ravivAvav(std::uint8_t marker) {
    util::Bytes packet(net::StreamPackets::ravivAvavHeaderSize + 4, marker);
    // copy_n takes exactly four characters, so the string literal's terminator is never written
    // into the packet.
    std::copy_n("FZS2", 4, packet.begin());
    return packet;
}

// The media throttles measure time since 0: start well past it.
class ForwardingTest : public RelayEngineTest {
protected:
    ForwardingTest() {
        advance(10.0);
        // Connected before start() so no frame passed to local playback is missed. The recorded
        // bytes are bare frames, without the wrapper that far ends receive.
        engine->onLocalFrame.connect([this](const util::Bytes& frame) { localFrames.push_back(frame); });
        engine->start();
    }
    // A dialled student on `tier`, registered by its acknowledgement.
    Far dialledStudent(std::string id, StreamTier tier) {
        // The same string serves as both the peer ID and the name, so later assertions can look
        // the student up by id.
        engine->connectDownstream("10.0.0.5", 4477, id, id, tier);
        auto far = answerDial();
        // The engine only treats the dialled link as a downstream student once this
        // acknowledgement arrives. Without it, the returned far end would receive nothing.
        send(far, message(CommandType::helloAck, id, id));
        return far;
    }

    // Frames the engine delivered to this node, in arrival order.
    std::vector<util::Bytes> localFrames;
};

// A late joiner must get three items in a fixed order: its helloAck, then the remembered
// streamStart, then the cached keyframe.
TEST_F(ForwardingTest, LateJoinerGetsAcknowledgementStreamStartAndCachedKeyframeInOrder) {
    auto t = teacher();
    send(t, message(CommandType::streamStart, kTeacherID, "Mr T", "multicast"));
    const auto key = fzhv(true, 1);
    sendMedia(t, fzfr(key));
    EXPECT_EQ(engine->cachedIDRCount(), 1);

    auto s = student("stu-a", "Alice");
    auto received = readAll(*s.end);
    ASSERT_EQ(received.size(), 3u);
    ASSERT_TRUE(received[0].command);
    EXPECT_EQ(received[0].command->type(), CommandType::helloAck);
    ASSERT_TRUE(received[1].command);
    EXPECT_EQ(received[1].command->type(), CommandType::streamStart);
    // The stream start is re-sent under this node's ID rather than the teacher's, while its
    // payload is kept.
    EXPECT_EQ(received[1].command->senderID(), kNodeID);
    EXPECT_EQ(received[1].command->payload(), "multicast");
    EXPECT_EQ(received[2].media, fzfr(key));
    // Serving the cache to the joiner counts as one served IDR.
    EXPECT_EQ(engine->snapshotTelemetry().cachedIDRsServed, 1u);
    // The keyframe played here once on arrival, unwrapped; the late join adds no second local
    // copy.
    EXPECT_EQ(localFrames, std::vector<util::Bytes>{key});
}

TEST_F(ForwardingTest, KeyframeWithParameterSetsOnlyInItsPayloadIsCompleted) {
    auto t = teacher();
    auto s = student("stu-a", "Alice");
    readAll(*s.end);
    // Three two-byte units, each after the four bytes 0,0,0,2. The first two units are the same
    // bytes later named sps and pps.
    const util::Bytes payload{0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x68, 2, 0, 0, 0, 2, 0x65, 9};
    sendMedia(t, fzfr(*net::StreamPackets::packH264Frame(payload, true)));
    const util::Bytes sps{0x67, 1}, pps{0x68, 2};
    // The expected frame is the same payload packed again with the sets passed explicitly. Both
    // the student and local playback must see this completed form, not the frame as sent.
    const auto completed = *net::StreamPackets::packH264Frame(payload, true, sps, pps);
    EXPECT_EQ(mediaOf(readAll(*s.end)), std::vector<util::Bytes>{fzfr(completed)});
    EXPECT_EQ(localFrames, std::vector<util::Bytes>{completed});
    // Later keyframes without any sets borrow the ones seen last.
    const util::Bytes bare{0, 0, 0, 2, 0x65, 10};
    sendMedia(t, fzfr(*net::StreamPackets::packH264Frame(bare, true)));
    EXPECT_EQ(mediaOf(readAll(*s.end)),
              std::vector<util::Bytes>{fzfr(*net::StreamPackets::packH264Frame(bare, true, sps, pps))});
}

// fzhv(true, n) serves as a keyframe and fzhv(false, n) as a delta frame throughout these tests.
TEST_F(ForwardingTest, StudentWaitsForAKeyframeBeforeDeltaFrames) {
    auto t = teacher();
    auto s = student("stu-a", "Alice");
    readAll(*s.end);
    sendMedia(t, fzfr(fzhv(false, 1)));
    // A delta frame reaching a student who has had no keyframe yet is withheld.
    EXPECT_TRUE(mediaOf(readAll(*s.end)).empty());
    sendMedia(t, fzfr(fzhv(true, 2)));
    sendMedia(t, fzfr(fzhv(false, 3)));
    EXPECT_EQ(mediaOf(readAll(*s.end)), (std::vector<util::Bytes>{fzfr(fzhv(true, 2)), fzfr(fzhv(false, 3))}));
    // Three frames were accepted from the teacher and the student got two. The counter still reads
    // 3, so the withheld frame counts as forwarded.
    EXPECT_EQ(engine->snapshotTelemetry().videoFramesForwarded, 3u);
}

// fzt2 frames go only to students on the named tier. fzfr frames go to every student whatever its
// tier.
TEST_F(ForwardingTest, TieredFramesReachOnlyTheirTierAndUnicastReachesAll) {
    auto t = teacher();
    auto primary = dialledStudent("stu-p", StreamTier::primary);
    auto secondary = dialledStudent("stu-s", StreamTier::secondary);
    readAll(*primary.end);
    readAll(*secondary.end);
    const auto primaryKey = fzt2(StreamTier::primary, fzhv(true, 1));
    const auto secondaryKey = fzt2(StreamTier::secondary, fzhv(true, 2));
    sendMedia(t, primaryKey);
    sendMedia(t, secondaryKey);
    sendMedia(t, fzt2(StreamTier::secondary, fzhv(false, 3)));
    sendMedia(t, fzfr(fzhv(false, 4)));
    // The primary student sees neither secondary frame, only its tier's keyframe and the untiered
    // delta.
    EXPECT_EQ(mediaOf(readAll(*primary.end)), (std::vector<util::Bytes>{primaryKey, fzfr(fzhv(false, 4))}));
    EXPECT_EQ(
        mediaOf(readAll(*secondary.end)),
        (std::vector<util::Bytes>{secondaryKey, fzt2(StreamTier::secondary, fzhv(false, 3)), fzfr(fzhv(false, 4))}));
    // Local playback takes primary-tier and untiered frames, unwrapped; secondary-tier frames
    // never reach it.
    EXPECT_EQ(localFrames, (std::vector<util::Bytes>{fzhv(true, 1), fzhv(false, 4)}));
    // One keyframe is cached per tier, hence two.
    EXPECT_EQ(engine->cachedIDRCount(), 2);
    // Two secondary frames arrive, yet the secondary-tier log line is written once.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "RelayEngine 接收 FZT2 分層串流（StreamTier=secondary）"), 1);
}

// A tiered packet cut to 22 bytes and one with an out-of-range tier byte are rejected. Video and
// audio coming from a student link are dropped as well.
TEST_F(ForwardingTest, MalformedTieredFramesAndFramesFromStudentsAreDropped) {
    auto t = teacher();
    auto s = student("stu-a", "Alice");
    auto exactly22 = fzt2(StreamTier::primary, fzhv(true, 1));
    exactly22.resize(22);
    auto badTier = fzt2(StreamTier::primary, fzhv(true, 1));
    // Byte 4 holds the tier; only 0 and 1 are valid tier numbers, so 2 is out of range.
    badTier[4] = 2;
    sendMedia(t, exactly22);
    sendMedia(t, badTier);
    sendMedia(s, fzfr(fzhv(true, 1)));
    sendMedia(s, ravivAvav(1));
    // None of the four packets is counted, cached or played locally: every forwarding counter in
    // the snapshot stays zero.
    EXPECT_EQ(engine->snapshotTelemetry(), (TelemetrySnapshot{kNodeID, kNodeName, true, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(engine->cachedIDRCount(), 0);
    EXPECT_TRUE(localFrames.empty());
}

// No secondary keyframe is cached, so a secondary joiner is started from the cached untiered
// keyframe. It then receives untiered deltas.
TEST_F(ForwardingTest, SecondaryJoinerStartsFromThePrimaryKeyframe) {
    auto t = teacher();
    sendMedia(t, fzfr(fzhv(true, 1)));
    auto s = dialledStudent("stu-s", StreamTier::secondary);
    sendMedia(t, fzfr(fzhv(false, 2)));
    EXPECT_EQ(mediaOf(readAll(*s.end)), (std::vector<util::Bytes>{fzfr(fzhv(true, 1)), fzfr(fzhv(false, 2))}));
}

// The hello with payload "audio" opens a second link from the teacher. Packets from both teacher
// links reach the accepted student, the dialled student and local playback alike.
TEST_F(ForwardingTest, AudioFromTheTeacherLinksReachesEveryStudentAndThisNode) {
    std::vector<util::Bytes> played;
    engine->onLocalRavivAvav.connect([&](const util::Bytes& packet) { played.push_back(packet); });
    auto t = teacher();
    auto audio = accept();
    send(audio, message(CommandType::hello, kTeacherID, "Mr T", "audio"));
    auto a = student("stu-a", "Alice");
    auto b = dialledStudent("stu-b", StreamTier::secondary);
    readAll(*a.end);
    sendMedia(t, ravivAvav(1));
    sendMedia(audio, ravivAvav(2));
    const std::vector<util::Bytes> expected{ravivAvav(1), ravivAvav(2)};
    EXPECT_EQ(mediaOf(readAll(*a.end)), expected);
    EXPECT_EQ(mediaOf(readAll(*b.end)), expected);
    EXPECT_EQ(played, expected);
    // One count per packet from either link: 2, not one per recipient.
    EXPECT_EQ(engine->snapshotTelemetry().audioPacketsForwarded, 2u);
}

// Joining serves the cache and starts the interval, so a request made at once gets nothing.
TEST_F(ForwardingTest, KeyframeRequestsAreServedFromTheCacheAtMostEveryInterval) {
    auto t = teacher();
    sendMedia(t, fzfr(fzhv(true, 1)));
    auto s = student("stu-a", "Alice"); // served the keyframe on joining
    readAll(*s.end);
    const auto request = message(CommandType::requestKeyframe, "stu-a", "Alice");
    send(s, request);
    EXPECT_TRUE(mediaOf(readAll(*s.end)).empty());
    // Advancing by exactly the interval is enough, so the bound is inclusive. Of the two requests
    // that follow, only the first is served.
    advance(RelayEngine::cachedKeyframeInterval);
    send(s, request);
    send(s, request);
    EXPECT_EQ(mediaOf(readAll(*s.end)), std::vector<util::Bytes>{fzfr(fzhv(true, 1))});
    // 2 = the serve on joining plus the one request answered after the interval.
    EXPECT_EQ(engine->snapshotTelemetry().cachedIDRsServed, 2u);
    // Nothing goes upstream while a cached keyframe can answer.
    EXPECT_TRUE(commandsOf(readAll(*t.end)).empty());
}

// With nothing cached, requests from several students within one interval collapse into a single
// upstream request.
TEST_F(ForwardingTest, WithoutACacheStudentsShareOneUpstreamRequestPerInterval) {
    int asked = 0;
    engine->onUpstreamKeyframeRequest.connect([&] { ++asked; });
    auto t = teacher();
    auto a = student("stu-a", "Alice");
    auto b = student("stu-b", "Bob");
    send(a, message(CommandType::requestKeyframe, "stu-a", "Alice"));
    send(b, message(CommandType::requestKeyframe, "stu-b", "Bob"));
    auto upstream = commandsOf(readAll(*t.end));
    ASSERT_EQ(upstream.size(), 1u);
    EXPECT_EQ(upstream[0].type(), CommandType::requestKeyframe);
    // The upstream request is sent under this node's ID, not the student's.
    EXPECT_EQ(upstream[0].senderID(), kNodeID);
    EXPECT_EQ(asked, 1);
    advance(RelayEngine::upstreamKeyframeInterval);
    send(b, message(CommandType::requestKeyframe, "stu-b", "Bob"));
    const auto later = commandsOf(readAll(*t.end));
    // Other commands may be read from the teacher link here, so only keyframe requests are
    // counted.
    EXPECT_EQ(std::count_if(later.begin(), later.end(),
                            [](const auto& m) { return m.type() == CommandType::requestKeyframe; }),
              1);
    EXPECT_EQ(asked, 2);
}

// One row: whether a secondary keyframe is cached before the student joins, how many congestion
// signals to raise, and the tier expected afterwards.
struct CongestionCase {
    bool secondaryCached;
    int events;
    StreamTier expected;
};

class CongestionTable : public ForwardingTest, public ::testing::WithParamInterface<CongestionCase> {};

// Per the table, the move to secondary needs three signals and a cached secondary keyframe. Two
// signals, or no cache, leave the student on primary.
TEST_P(CongestionTable, RepeatedCongestionMovesAPrimaryStudentOnlyToACachedSecondary) {
    const auto& c = GetParam();
    auto t = teacher();
    if (c.secondaryCached) sendMedia(t, fzt2(StreamTier::secondary, fzhv(true, 1)));
    auto s = student("stu-a", "Alice");
    for (int i = 0; i < c.events; ++i)
        s.link->onKeyframeNeeded.emit();
    EXPECT_EQ(engine->downstreamTier("stu-a"), c.expected);
    // Every signal is counted in the node telemetry and in the student's own entry, whether or not
    // it causes a move.
    EXPECT_EQ(engine->snapshotTelemetry().congestedEvents, static_cast<std::uint64_t>(c.events));
    EXPECT_EQ(engine->downstreamSnapshot()[0].congestionCount, static_cast<std::uint64_t>(c.events));
    // The switch line is logged exactly when the student moved.
    EXPECT_EQ(logged("RelayEngine 下游擁塞自動切換 StreamTier=secondary（peer=stu-a）"),
              c.expected == StreamTier::secondary);
    // Congestion withholds delta frames until the next keyframe of the student's tier.
    sendMedia(t, fzfr(fzhv(false, 5)));
    // After congestion, even an untiered delta frame is withheld from the student.
    EXPECT_TRUE(mediaOf(readAll(*s.end)).empty());
}

INSTANTIATE_TEST_SUITE_P(Congestion, CongestionTable,
                         ::testing::Values(CongestionCase{true, 2, StreamTier::primary},
                                           CongestionCase{true, 3, StreamTier::secondary},
                                           CongestionCase{false, 3, StreamTier::primary}));

// A payload that is not a degrade record changes nothing. A degrade without a target moves every
// student and the default tier. A targeted degrade moves only that student.
TEST_F(ForwardingTest, DegradeForAllMovesEveryStudentAndTheDefaultWithTheCachedKeyframe) {
    auto t = teacher();
    const auto secondaryKey = fzt2(StreamTier::secondary, fzhv(true, 1));
    sendMedia(t, secondaryKey);
    auto a = student("stu-a", "Alice");
    auto b = student("stu-b", "Bob");
    readAll(*a.end);
    readAll(*b.end);
    send(t, message(CommandType::relayDegrade, kTeacherID, "Mr T", "sideways"));
    EXPECT_EQ(engine->downstreamTier("stu-a"), StreamTier::primary);
    // The unreadable order sends no keyframe.
    EXPECT_TRUE(mediaOf(readAll(*a.end)).empty());
    send(t, relayDegradeMessage(auth.auth, RelayDegradePayload{StreamTier::secondary, std::nullopt, std::nullopt},
                                kTeacherID, "Mr T"));
    EXPECT_EQ(engine->currentDefaultTier(), StreamTier::secondary);
    // Each moved student is handed the cached secondary keyframe at once, so it need not wait for
    // the next one.
    EXPECT_EQ(mediaOf(readAll(*a.end)), std::vector<util::Bytes>{secondaryKey});
    EXPECT_EQ(mediaOf(readAll(*b.end)), std::vector<util::Bytes>{secondaryKey});
    EXPECT_TRUE(logged("RelayEngine 套用 relayDegrade 切換 StreamTier=secondary（target=all）"));
    send(t, relayDegradeMessage(auth.auth, RelayDegradePayload{StreamTier::primary, "stu-b", std::nullopt}, kTeacherID,
                                "Mr T"));
    // The targeted order leaves stu-a and the default tier where the previous order put them.
    EXPECT_EQ(engine->downstreamTier("stu-a"), StreamTier::secondary);
    EXPECT_EQ(engine->downstreamTier("stu-b"), StreamTier::primary);
    EXPECT_EQ(engine->currentDefaultTier(), StreamTier::secondary);
}

TEST_F(ForwardingTest, ControlMessagesTravelDownAndAnswersUp) {
    std::vector<CommandMessage> local;
    engine->onUpstreamCommand.connect([&](const CommandMessage& m) { local.push_back(m); });
    auto t = teacher();
    const auto ping = message(CommandType::ping, kTeacherID, "Mr T", "p1");
    send(t, ping);
    // The node answers the ping itself with a pong carrying the same payload; no students are
    // connected yet.
    auto answer = commandsOf(readAll(*t.end));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].type(), CommandType::pong);
    EXPECT_EQ(answer[0].senderID(), kNodeID);
    EXPECT_EQ(answer[0].payload(), "p1");

    auto a = student("stu-a", "Alice");
    auto b = student("stu-b", "Bob");
    readAll(*a.end);
    readAll(*b.end);
    const auto lock = message(CommandType::lock, kTeacherID, "Mr T");
    // The multicast stream's key goes down with it; the students' repair requests go up to the
    // teacher, who sends the multicast stream.
    const auto key = message(CommandType::streamKey, kTeacherID, "Mr T", "00112233445566778899aabbccddeeff");
    send(t, lock);
    send(t, ping);
    send(t, key);
    // Teacher commands reach each student unchanged and in the order sent.
    EXPECT_EQ(commandsOf(readAll(*a.end)), (std::vector<CommandMessage>{lock, ping, key}));
    EXPECT_EQ(commandsOf(readAll(*b.end)).size(), 3u);
    EXPECT_EQ(local, (std::vector<CommandMessage>{lock, key})); // a ping is no business of this node
    const auto pong = message(CommandType::pong, "stu-a", "Alice", "p1");
    const auto repair = message(CommandType::multicastRepair, "stu-a", "Alice", R"({"id":7,"chunks":[1]})");
    send(a, pong);
    send(a, repair);
    // Commands from a student go up only when they answer or ask the teacher; this lock is dropped
    // and is not passed to the other student.
    send(a, message(CommandType::lock, "stu-a", "Alice")); // students give no orders
    EXPECT_EQ(commandsOf(readAll(*t.end)), (std::vector<CommandMessage>{pong, repair}));
    EXPECT_TRUE(commandsOf(readAll(*b.end)).empty());
    // 8 = three teacher commands times two students, plus the pong and the repair sent up. The
    // first ping, answered by the node itself, is not counted.
    EXPECT_EQ(engine->snapshotTelemetry().controlMessagesForwarded, 8u);
}

TEST_F(ForwardingTest, LosingTheTeacherEmptiesTheCacheAndEndsTheStream) {
    auto t = teacher();
    send(t, message(CommandType::streamStart, kTeacherID, "Mr T", "unicast"));
    sendMedia(t, fzt2(StreamTier::secondary, fzhv(true, 1)));
    sendMedia(t, fzfr(fzhv(true, 2)));
    EXPECT_EQ(engine->cachedIDRCount(), 2);
    t.end->socket().close();
    // pump() lets the engine see the closed socket before the cache is checked.
    pump();
    EXPECT_EQ(engine->cachedIDRCount(), 0);
    auto s = student("stu-a", "Alice");
    auto received = readAll(*s.end);
    // Losing the teacher also drops the remembered streamStart, so a new student gets no stream
    // start replay.
    ASSERT_EQ(received.size(), 1u); // the acknowledgement only: no stream, no keyframe
    EXPECT_EQ(received[0].command->type(), CommandType::helloAck);
}

TEST_F(ForwardingTest, StreamStopEmptiesTheCacheAndCountersOutliveARestart) {
    auto t = teacher();
    sendMedia(t, fzfr(fzhv(true, 1)));
    // A stream stop from the teacher clears the cached keyframe.
    send(t, message(CommandType::streamStop, kTeacherID, "Mr T"));
    EXPECT_EQ(engine->cachedIDRCount(), 0);
    engine->stop();
    // Telemetry survives stop() and start(): the one frame forwarded before is still counted.
    engine->start();
    EXPECT_EQ(engine->snapshotTelemetry().videoFramesForwarded, 1u);
}

} // namespace
} // namespace tevorin::relay::testing
