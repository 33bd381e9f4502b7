/*
 * Tests RelayEngine through the in-memory harness. It covers how the first greeting on an accepted
 * link is classified, how stop and restart treat existing links, and who may claim or replace the
 * teacher upstream. It also covers how dialled links register, which dials are refused as loops,
 * what the teacher's assignments do, and what each kind of link loss reports. Each test starts the
 * engine, sets up far ends with accept, teacher, student or answerDial, and sends commands that
 * pump the queue. It then checks link state, log lines, topology events and the downstream
 * snapshot.
 */
#include "RelayEngineHarness.hpp"

#include "fakes/RecordingDiagSink.hpp"
#include "relay/RelayAssignPayload.hpp"

namespace tevorin::relay::testing {
namespace {

// rejected: answered "loop-rejected" and closed; refused: closed without an answer.
enum class Outcome { downstream, upstream, ignored, rejected, refused };

// One row per first greeting: the command type, the sender fields and the payload sent, and how
// the engine should treat the link.
struct GreetingCase {
    const char* label;
    CommandType type;
    std::string senderID;
    std::string senderName;
    std::optional<std::string> payload;
    Outcome outcome;
    std::string logLine; // empty: none expected
};

class GreetingTable : public RelayEngineTest, public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(GreetingTable, InboundGreetingIsClassified) {
    const auto& c = GetParam();
    engine->start();
    auto far = accept();
    // Clearing after accept drops the events of setup, so only this greeting's topology change is
    // counted.
    topology.clear();
    send(far, message(c.type, c.senderID, c.senderName, c.payload));
    bool closed = false;
    auto answers = commandsOf(readAll(*far.end, &closed));

    // Only the downstream, upstream and rejected outcomes get a helloAck. Ignored and refused
    // links get nothing.
    const bool answered = c.outcome != Outcome::ignored && c.outcome != Outcome::refused;
    ASSERT_EQ(answers.size(), answered ? 1u : 0u);
    if (answered) {
        EXPECT_EQ(answers[0].type(), CommandType::helloAck);
        // A rejection carries loop-rejected as its payload, and every other answer carries relay,
        // always sent under the relay's own ID.
        EXPECT_EQ(answers[0].payload(), c.outcome == Outcome::rejected ? "loop-rejected" : "relay");
        EXPECT_EQ(answers[0].senderID(), kNodeID);
    }
    if (c.outcome == Outcome::rejected) advance(1.0); // the drain delay of the last message
    EXPECT_EQ(far.link->isClosedState(), c.outcome == Outcome::rejected || c.outcome == Outcome::refused);
    EXPECT_EQ(engine->isUpstreamPeer(far.link), c.outcome == Outcome::upstream);
    EXPECT_EQ(engine->downstreamSnapshot().size(), c.outcome == Outcome::downstream ? 1u : 0u);
    if (!c.logLine.empty()) {
        EXPECT_TRUE(logged(c.logLine)) << ::testing::PrintToString(logs);
    }
    // A topology event fires exactly once when a link joins either side. Rejected, refused and
    // ignored links leave topology untouched.
    const bool changes = c.outcome == Outcome::downstream || c.outcome == Outcome::upstream;
    EXPECT_EQ(topology.size(), changes ? 1u : 0u);
}

// Another relay's registration payload. Its relay role rejects the link as a loop, just as a hello
// with payload relay does.
const std::string kRelayRegistration = R"({"role":"relay","nodeID":"relay-2","nodeName":"R2"})";

// The rows show that a hello without a role registers a student. A missing name shows as Student
// or Teacher in the log. TEACHER matches regardless of case. relayRegister without a role is
// ignored. The engine's own ID is rejected whatever role it claims.
INSTANTIATE_TEST_SUITE_P(
    Greetings, GreetingTable,
    ::testing::Values(GreetingCase{"studentHello", CommandType::hello, "stu-a", "Alice", "student", Outcome::downstream,
                                   "RelayEngine 下游節點已註冊：Alice"},
                      GreetingCase{"hello without role", CommandType::hello, "stu-a", "", std::nullopt,
                                   Outcome::downstream, "RelayEngine 下游節點已註冊：Student"},
                      GreetingCase{"register without role", CommandType::relayRegister, "stu-a", "A", std::nullopt,
                                   Outcome::ignored, ""},
                      GreetingCase{"teacher", CommandType::hello, kTeacherID, "Mr T", "teacher", Outcome::upstream,
                                   "RelayEngine 上游教師已註冊：Mr T"},
                      GreetingCase{"nameless teacher", CommandType::hello, kTeacherID, "", "TEACHER", Outcome::upstream,
                                   "RelayEngine 上游教師已註冊：Teacher"},
                      GreetingCase{"relay hello", CommandType::hello, "relay-2", "R2", "relay", Outcome::rejected,
                                   "RelayEngine 拒絕環路連線（節點角色=relay sender=R2）"},
                      GreetingCase{"relay registration", CommandType::relayRegister, "relay-2", "R2",
                                   kRelayRegistration, Outcome::rejected,
                                   "RelayEngine 拒絕環路連線（節點角色=relay sender=R2）"},
                      GreetingCase{"own ID", CommandType::hello, kNodeID, "Me", std::nullopt, Outcome::rejected,
                                   "RelayEngine 拒絕環路連線（節點角色=self sender=Me）"},
                      GreetingCase{"own ID as student", CommandType::hello, kNodeID, "Me", "student", Outcome::rejected,
                                   "RelayEngine 拒絕環路連線（節點角色=student sender=Me）"},
                      // Audio is accepted from the registered teacher only; a stranger gets nothing.
                      GreetingCase{"audio from a stranger", CommandType::hello, "stu-x", "X", "audio", Outcome::refused,
                                   "RelayEngine 拒絕音訊通道（sender=X）"}),
    [](const auto& info) {
        // Test names may not contain spaces, so the spaces in labels become underscores.
        std::string name = info.param.label;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(RelayEngineTest, StopOnlyReportsWhenItWasRunningAndClosesEveryLink) {
    platform::fake::ScopedDiagCapture diagnostics;
    // Stopping an engine that never started emits no topology event and no log line.
    engine->stop();
    EXPECT_TRUE(topology.empty());
    EXPECT_TRUE(logs.empty());

    engine->setListenPort(4477);
    engine->start();
    EXPECT_TRUE(logged("RelayEngine 已啟動（中繼模式，監聽埠=4477）"));
    auto t = teacher();
    auto s = student("stu-a", "Alice");
    // pending is accepted but never greeted, so stop has to close it as well.
    auto pending = accept();
    topology.clear();
    engine->stop();
    pump();
    EXPECT_TRUE(t.link->isClosedState());
    EXPECT_TRUE(s.link->isClosedState());
    EXPECT_TRUE(pending.link->isClosedState());
    // The closes come back as no loss lines: only the stop is reported.
    EXPECT_EQ(topology, (std::vector<std::pair<bool, int>>{{false, 0}}));
    // The stop line goes both to onLog and to the diagnostics sink captured above.
    EXPECT_EQ(logs.back(), "RelayEngine 已停止中繼模式");
    EXPECT_TRUE(diagnostics.sink().contains("RelayEngine 已停止中繼模式"));
    EXPECT_FALSE(engine->currentUpstreamName());

    // A stopped engine closes what it is handed.
    auto late = makeConnection(net::PeerConnection::Mode::server, farEnd(), auth.auth, recorder);
    // After stop, acceptPeer closes the link instead of registering it.
    engine->acceptPeer(late);
    pump();
    EXPECT_TRUE(late->isClosedState());
}

TEST_F(RelayEngineTest, LinksOfAnEarlierStartAreInert) {
    std::vector<CommandMessage> local;
    engine->onUpstreamCommand.connect([&](const CommandMessage& m) { local.push_back(m); });
    engine->start();
    auto oldTeacher = teacher();
    auto old = accept();
    // The older teacher and pending links stay open, but their greeting and lock are dropped. No
    // student is registered and nothing reaches onUpstreamCommand.
    engine->start(); // a new generation without a stop
    send(old, hello(PeerNodeRole::student, "stu-a", "Alice"));
    send(oldTeacher, message(CommandType::lock, kTeacherID, "Mr T"));
    EXPECT_TRUE(readAll(*old.end).empty());
    EXPECT_TRUE(engine->downstreamSnapshot().empty());
    EXPECT_TRUE(local.empty());
}

TEST_F(RelayEngineTest, TeacherGreetingTwiceOnOneLinkOnlyRefreshes) {
    engine->start();
    auto t = teacher("Mr T");
    topology.clear();
    // An empty name keeps the earlier one and a new name replaces it. Neither greeting counts as a
    // topology change.
    send(t, hello(PeerNodeRole::teacher, kTeacherID, ""));
    EXPECT_EQ(engine->currentUpstreamName(), "Mr T");
    send(t, hello(PeerNodeRole::teacher, kTeacherID, "Ms U"));
    EXPECT_EQ(engine->currentUpstreamName(), "Ms U");
    EXPECT_TRUE(topology.empty());
    EXPECT_EQ(commandsOf(readAll(*t.end)).size(), 2u); // an acknowledgement each time
}

TEST_F(RelayEngineTest, SecondLinkOfTheSameTeacherReplacesTheFirstWithoutALossLine) {
    engine->start();
    auto first = teacher();
    // The newer link with the same teacher ID takes over, and the first link is closed as replaced
    // rather than reported as a lost upstream.
    auto second = teacher();
    pump();
    EXPECT_TRUE(engine->isUpstreamPeer(second.link));
    EXPECT_TRUE(first.link->isClosedState());
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const auto& l) { return l.find("上游連線中斷") != l.npos; }),
              0);
}

// Greetings that must not take over the upstream: every byte of a link may come from a student.
TEST_F(RelayEngineTest, StudentsCannotTakeOverTheTeacherLink) {
    engine->start();
    auto t = teacher();
    auto s = student("stu-a", "Alice");
    // Three claimants are tried: a registered student, an unknown accepted link and a student the
    // relay dialled itself.
    send(s, hello(PeerNodeRole::teacher, kTeacherID, "Fake"));
    auto stranger = accept();
    send(stranger, hello(PeerNodeRole::teacher, "teacher-2", "Fake"));
    engine->connectDownstream("10.0.0.5", 4477, "stu-b", "Bob", StreamTier::primary);
    auto dialledStudent = answerDial();
    send(dialledStudent, hello(PeerNodeRole::teacher, kTeacherID, "Fake"));
    pump();
    EXPECT_TRUE(engine->isUpstreamPeer(t.link));
    EXPECT_EQ(engine->currentUpstreamName(), "Mr T");
    EXPECT_FALSE(t.link->isClosedState());
    // Each claimant is refused, logged once and dropped; the class goes on without it.
    for (const auto* claimant : {&s, &stranger, &dialledStudent})
        EXPECT_TRUE(claimant->link->isClosedState());
    // Exactly three refusal lines, one for each claimant.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "RelayEngine 拒絕教師宣告（sender=Fake）"), 3);
    EXPECT_TRUE(engine->downstreamSnapshot().empty());
}

// Without a PIN a classmate learns the teacher's ID from the forwarded "streamStart": the ID is no
// proof. Only the teacher's own host may reconnect as the teacher or open its audio link, and only
// the teacher's link may steer the relay.
TEST_F(RelayEngineTest, AClassmateWithTheTeachersIDCannotTakeOverOrSteerTheRelay) {
    engine->start();
    auto t = teacher("Mr T", "198.18.0.1:50000");
    auto bob = student("stu-b", "Bob");
    auto classmate = accept("198.18.0.66:50001");
    send(classmate, hello(PeerNodeRole::student, "stu-m", "Mallory"));
    auto claim = accept("198.18.0.66:50002");
    send(claim, hello(PeerNodeRole::teacher, kTeacherID, "Fake"));
    auto audio = accept("198.18.0.66:50003");
    send(audio, message(CommandType::hello, kTeacherID, "Fake", "audio"));
    EXPECT_TRUE(engine->isUpstreamPeer(t.link));
    EXPECT_FALSE(t.link->isClosedState());
    EXPECT_TRUE(claim.link->isClosedState());
    EXPECT_TRUE(audio.link->isClosedState());
    EXPECT_TRUE(logged("RelayEngine 拒絕教師宣告（sender=Fake）"));
    EXPECT_TRUE(logged("RelayEngine 拒絕音訊通道（sender=Fake）"));

    // Steering from the classmate's student link does nothing.
    const RelayAssignPayload assign{kNodeID, 0, {{"stu-x", "X", "198.18.0.99", 4477}}, false};
    // The assignment names one new target, so following it would dial once. Coming from a student
    // link, it leaves dialled empty.
    send(classmate, relayAssignMessage(auth.auth, assign, kTeacherID, "Mr T"));
    send(classmate, message(CommandType::lock, kTeacherID, "Mr T"));
    EXPECT_TRUE(dialled.empty());
    // Reads everything that far end has received so far and counts the lock commands, so each call
    // sees only what arrived since the previous one.
    const auto lockCount = [&](const Far& far) {
        const auto got = commandsOf(readAll(*far.end));
        return std::count_if(got.begin(), got.end(), [](const auto& c) { return c.type() == CommandType::lock; });
    };
    EXPECT_EQ(lockCount(bob), 0);
    // Both bob and the classmate are still downstream: the steering attempts did not get the
    // classmate dropped.
    EXPECT_EQ(engine->downstreamSnapshot().size(), 2u);
    send(t, message(CommandType::lock, kTeacherID, "Mr T"));
    EXPECT_EQ(lockCount(bob), 1);

    // The teacher reconnecting from its own host replaces its link; its assignment is followed.
    auto again = teacher("Mr T", "198.18.0.1:50010");
    pump();
    EXPECT_TRUE(engine->isUpstreamPeer(again.link));
    send(again, relayAssignMessage(auth.auth, assign, kTeacherID, "Mr T"));
    // The same assignment sent from the teacher's link dials its single target.
    EXPECT_EQ(dialled.size(), 1u);
}

// A relay told its upstream on the command line dials it; until that link greets, nobody else may
// claim to be the teacher.
TEST_F(RelayEngineTest, ADialledUpstreamIsHeldBeforeItGreets) {
    engine->start();
    engine->connectUpstream("198.18.0.1", 4477);
    auto upstream = answerDial();
    auto claim = accept("198.18.0.66:50002");
    // While the dialled upstream has not yet greeted, any teacher claim is refused, whatever ID it
    // carries.
    send(claim, hello(PeerNodeRole::teacher, "anyone", "Fake"));
    EXPECT_TRUE(claim.link->isClosedState());
    EXPECT_TRUE(engine->isUpstreamPeer(upstream.link));
    send(upstream, hello(PeerNodeRole::teacher, kTeacherID, "Mr T"));
    EXPECT_EQ(engine->currentUpstreamName(), "Mr T");
}

TEST_F(RelayEngineTest, AudioLinkOfTheTeacherIsAcknowledgedAndNotAStudent) {
    engine->start();
    auto t = teacher();
    auto audio = accept();
    topology.clear();
    // The payload is padded and capitalised, so matching the audio role trims it and ignores case.
    send(audio, message(CommandType::hello, kTeacherID, "Mr T", " Audio "));
    auto answers = commandsOf(readAll(*audio.end));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type(), CommandType::helloAck);
    EXPECT_TRUE(engine->isUpstreamPeer(t.link));
    EXPECT_TRUE(engine->downstreamSnapshot().empty());
    // The audio link is acknowledged but joins neither side and fires no topology event.
    EXPECT_TRUE(topology.empty());
}

TEST_F(RelayEngineTest, AcknowledgementOnAnAcceptedLinkRegistersNothing) {
    engine->start();
    auto far = accept();
    // A helloAck on an accepted link neither registers a student nor draws an answer.
    send(far, message(CommandType::helloAck, "stu-a", "A", "student"));
    EXPECT_TRUE(engine->downstreamSnapshot().empty());
    EXPECT_TRUE(readAll(*far.end).empty());
}

TEST_F(RelayEngineTest, OutboundStudentBecomesDownstreamOnItsAcknowledgement) {
    engine->start();
    engine->connectDownstream("10.0.0.5", 4477, "stu-b", "Bob", StreamTier::primary);
    // A second connectDownstream for the same student while the first is open does not dial again.
    engine->connectDownstream("10.0.0.5", 4477, "stu-b", "Bob", StreamTier::primary);
    ASSERT_EQ(dialled.size(), 1u);
    EXPECT_EQ(dialled[0].host, "10.0.0.5");
    auto far = answerDial();
    // The acknowledgement's name is empty, so the name given to connectDownstream stays, as the
    // log line with Bob shows.
    send(far, message(CommandType::helloAck, "stu-b", "", "student"));
    EXPECT_TRUE(logged("RelayEngine 出站下游連線已就緒：Bob"));
    EXPECT_TRUE(commandsOf(readAll(*far.end)).empty()); // no acknowledgement of an acknowledgement
    // Its own greeting afterwards only refreshes the name.
    send(far, hello(std::nullopt, "other-id", "Bobby"));
    // The ID from the dial is kept despite the greeting's other-id, and only the name becomes
    // Bobby.
    EXPECT_EQ(engine->downstreamSnapshot(), (std::vector<DownstreamInfo>{{"stu-b", "Bobby", true, 0}}));
    // Each topology event reports whether an upstream is up and how many downstream students are
    // registered: here no upstream and one student.
    EXPECT_EQ(topology.back(), (std::pair<bool, int>{false, 1}));
}

// One loop dial: whether it dials upstream, the target host and port, the student ID for a
// downstream dial, and the expected refusal line.
struct LoopDial {
    const char* label;
    bool upstream;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> peerID;
    std::string logLine;
};

class LoopDialTable : public RelayEngineTest, public ::testing::WithParamInterface<LoopDial> {};

TEST_P(LoopDialTable, IsRefusedBeforeDialling) {
    const auto& c = GetParam();
    engine->setListenPort(4477);
    engine->start();
    if (c.upstream)
        engine->connectUpstream(c.host, c.port);
    else
        engine->connectDownstream(c.host, c.port, c.peerID, "X", StreamTier::primary);
    // The refusal happens before the dial callback runs, so nothing is dialled and the refusal is
    // the last log line.
    EXPECT_TRUE(dialled.empty());
    EXPECT_EQ(logs.back(), c.logLine);
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopDialTable,
                         ::testing::Values(LoopDial{"ownID", false, "10.0.0.5", 4477, kNodeID,
                                                    "RelayEngine 拒絕環路自連（peerID=relay-1）"},
                                           LoopDial{"ownPort", false, " LocalHost ", 4477, "stu-b",
                                                    "RelayEngine 拒絕環路自連（本機監聽埠=4477）"},
                                           LoopDial{"ownPortIPv6", false, "[::1]", 4477, std::nullopt,
                                                    "RelayEngine 拒絕環路自連（本機監聽埠=4477）"},
                                           LoopDial{"upstreamOwnPort", true, "127.0.0.1", 4477, std::nullopt,
                                                    "RelayEngine 拒絕上行環路自連（127.0.0.1:4477）"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(RelayEngineTest, FarSideLoopRefusalClosesTheUpstream) {
    engine->start();
    engine->connectUpstream("10.0.0.9", 5000);
    ASSERT_EQ(dialled.size(), 1u);
    auto far = dialled[0];
    ASSERT_EQ(far.end->accept(), FarEnd::Error{});
    auto greeting = commandsOf(readAll(*far.end));
    // A dialled upstream is greeted with a hello and then a relayRegister. It counts as upstream
    // at once, with zero students.
    ASSERT_EQ(greeting.size(), 2u);
    EXPECT_EQ(greeting[0].type(), CommandType::hello);
    EXPECT_EQ(greeting[1].type(), CommandType::relayRegister);
    EXPECT_EQ(topology.back(), (std::pair<bool, int>{true, 0}));
    send(far, CommandMessage::loopRejectedAck(auth.auth, "relay-2", "R2"));
    // Advancing one second lets the delayed close complete before the checks.
    advance(1.0);
    EXPECT_FALSE(engine->isUpstreamPeer(far.link));
    EXPECT_TRUE(far.link->isClosedState());
    EXPECT_TRUE(logged("RelayEngine 拒絕環路連線（收到對方 loop-rejected 回應）"));
    EXPECT_EQ(topology.back(), (std::pair<bool, int>{false, 0}));
}

TEST_F(RelayEngineTest, AssignmentReplacingEverythingDropsOnlyDialledStudentsWithAnID) {
    engine->start();
    auto t = teacher();
    auto inbound = student("stu-in", "In");
    engine->connectDownstream("10.0.0.5", 4477, "stu-b", "Bob", StreamTier::primary);
    auto registered = answerDial();
    send(registered, message(CommandType::helloAck, "stu-b", "Bob"));
    engine->connectDownstream("10.0.0.6", 4477, "stu-c", "Cy", StreamTier::primary);
    auto pendingWithID = answerDial();
    engine->connectDownstream("10.0.0.7", 4477, std::nullopt, std::nullopt, StreamTier::primary);
    auto pendingWithoutID = answerDial();
    topology.clear();

    // With its last field true and no targets, the assignment closes dialled students that have an
    // ID, both registered and pending. The dial without an ID and the inbound student stay open.
    const RelayAssignPayload assign{kNodeID, 3, {}, true};
    send(t, relayAssignMessage(auth.auth, assign, kTeacherID, "Mr T"));
    EXPECT_TRUE(registered.link->isClosedState());
    EXPECT_TRUE(pendingWithID.link->isClosedState());
    EXPECT_FALSE(pendingWithoutID.link->isClosedState());
    EXPECT_FALSE(inbound.link->isClosedState());
    // Only the teacher and the inbound student remain, hence a single event with the upstream up
    // and one student.
    EXPECT_EQ(topology, (std::vector<std::pair<bool, int>>{{true, 1}}));
}

TEST_F(RelayEngineTest, AssignmentDialsOnlyUsableNewTargets) {
    engine->start();
    auto t = teacher();
    auto known = student("stu-a", "Alice");
    // Of the six targets only stu-e is dialled. stu-a is already connected, kNodeID is the relay
    // itself, stu-b has no host, stu-c has port 0 and stu-d has an empty host.
    const RelayAssignPayload assign{kNodeID,
                                    3,
                                    {{"stu-a", "Alice", "10.0.0.1", 4477},
                                     {kNodeID, "Me", "10.0.0.2", 4477},
                                     {"stu-b", "Bob", std::nullopt, 4477},
                                     {"stu-c", "Cy", "10.0.0.3", 0},
                                     {"stu-d", "Di", "", 4477},
                                     {"stu-e", "Ed", "10.0.0.4", 4478}},
                                    false};
    send(t, relayAssignMessage(auth.auth, assign, kTeacherID, "Mr T"));
    ASSERT_EQ(dialled.size(), 1u);
    EXPECT_EQ(dialled[0].host, "10.0.0.4");
    EXPECT_EQ(dialled[0].port, 4478);
}

TEST_F(RelayEngineTest, AssignmentCannotOpenUnboundedLinks) {
    engine->start();
    auto t = teacher();
    RelayAssignPayload assign{kNodeID, 1, {}, false};
    // Ten targets more than maxOutboundDownstreamLinks. The ones beyond the cap are not dialled.
    for (std::size_t i = 0; i < RelayEngine::maxOutboundDownstreamLinks + 10; ++i)
        assign.targets.push_back({"stu-" + std::to_string(i), "S", "10.0.0.1", 4477});
    send(t, relayAssignMessage(auth.auth, assign, kTeacherID, "Mr T"));
    EXPECT_EQ(dialled.size(), RelayEngine::maxOutboundDownstreamLinks);
}

TEST_F(RelayEngineTest, LossOfEachLinkKind) {
    engine->start();
    auto t = teacher("Mr T");
    auto s = student("stu-a", "Alice");
    auto pending = accept();
    topology.clear();

    // Losing a link that never greeted reports nothing.
    pending.end->socket().close();
    pump();
    EXPECT_TRUE(topology.empty());

    s.end->socket().close();
    pump();
    EXPECT_TRUE(logged("RelayEngine 下游節點離線（Alice）"));
    // Losing the only student leaves the upstream up with zero students. Losing the teacher next
    // reports no upstream and clears its name.
    EXPECT_EQ(topology.back(), (std::pair<bool, int>{true, 0}));

    t.end->socket().close();
    pump();
    EXPECT_TRUE(logged("RelayEngine 上游連線中斷（Mr T）"));
    EXPECT_EQ(topology.back(), (std::pair<bool, int>{false, 0}));
    EXPECT_FALSE(engine->currentUpstreamName());
    EXPECT_EQ(topology.size(), 2u);
}

TEST_F(RelayEngineTest, RemoveDownstreamClosesEveryLinkOfThatID) {
    engine->start();
    auto s = student("stu-a", "Alice");
    engine->connectDownstream("10.0.0.5", 4477, "stu-b", "Bob", StreamTier::primary);
    auto dialledB = answerDial();
    // removeDownstream closes by ID both an inbound student and a dialled one.
    engine->removeDownstream("stu-a");
    engine->removeDownstream("stu-b");
    pump();
    EXPECT_TRUE(s.link->isClosedState());
    EXPECT_TRUE(dialledB.link->isClosedState());
    EXPECT_TRUE(engine->downstreamSnapshot().empty());
}

} // namespace
} // namespace tevorin::relay::testing
