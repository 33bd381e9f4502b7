// The connection's own timeouts, over a scripted link whose operations end only when the test says:
// each setup step (resolve, connect, TLS, WebSocket) and each write has its own deadline.
#include "net/PeerConnection.hpp"

#include "PeerRecorder.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "fakes/RecordingDiagSink.hpp"
#include "unit/protocol/AuthHarness.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace tevorin::net {
namespace {

using protocol::testing::AuthHarness;
using testing::Recorder;
using State = PeerConnection::State;
using Step = PeerLink::Step;

// The peer address ScriptedLink reports, which every expected diagnostic line below embeds.
constexpr const char* kPeer = "10.0.0.9:4477";

// A link whose setup steps and writes wait for the test; nothing ever arrives on it.
class ScriptedLink final : public PeerLink {
public:
    // The steps given here are what setupSteps returns, so each test chooses which setup steps the
    // connection runs and in what order.
    ScriptedLink(platform::Strand strand, std::vector<Step> steps)
        : PeerLink(std::move(strand)), steps_(std::move(steps)) {}

    std::vector<Step> setupSteps() const override { return steps_; }
    // Records the step and keeps its completion without calling it, so a step ends only when the
    // test passes stepDone to complete; a later run replaces any completion still held.
    void run(Step step, Completion done) override {
        running.push_back(step);
        stepDone = std::move(done);
    }
    std::string peerAddress() const override { return kPeer; }
    // Never calls its completion, so nothing is received, and only advanceHearingThePeer keeps the
    // idle watchdog from firing.
    void read(MessageCompletion) override {}
    void liftMessageLimit() override {}
    void setMessageBudget(std::shared_ptr<MessageBudget>) override {}
    // Like run, keeps the completion for the test; writes counts every write the connection
    // started.
    void write(PeerSendQueues::Message, Completion done) override {
        ++writes;
        writeDone = std::move(done);
    }
    void ping(Completion) override {}
    void close(Completion) override {}
    // Only counts calls, so a test can check that a deadline aborted the link exactly once.
    void abort() override { ++aborts; }

    std::vector<Step> running;
    Completion stepDone;
    Completion writeDone;
    int writes = 0;
    int aborts = 0;

private:
    std::vector<Step> steps_;
};

class ScriptedPeerTest : public ::testing::Test {
protected:
    // Releases the connection first and then pumps, so handlers its teardown posts run while io
    // and mainQueue still exist.
    ~ScriptedPeerTest() override {
        connection.reset();
        pump();
    }

    // mainQueue fills both executor slots of the dependencies, so one runPending drains both. The
    // recorder is wired before start so the first state change is captured, and the final pump
    // leaves the first step running.
    void open(std::vector<Step> steps) {
        link = std::make_shared<ScriptedLink>(boost::asio::make_strand(io), std::move(steps));
        connection = PeerConnection::make({io, mainQueue, auth.auth, clock, mainQueue, &timers},
                                          PeerConnection::Mode::client, link);
        Recorder::wire(events, *connection);
        connection->start();
        pump();
    }
    // Alternates between the io context and mainQueue until a whole round runs nothing, because a
    // handler on either can post to the other; restart is needed because poll leaves the context
    // stopped once it runs out of work.
    void pump() {
        for (;;) {
            io.restart();
            if (io.poll() + mainQueue->runPending() == 0) return;
        }
    }
    // pump is handed to the timer factory so work triggered by fired timers runs during the
    // advance, not only after it.
    void advance(double seconds) {
        pump(); // timers armed by work still queued count from now
        timers.advance(seconds, [this] { pump(); });
        pump();
    }
    // The peer keeps sending, so the idle watchdog stays quiet.
    void advanceHearingThePeer(double seconds) {
        // Advances in slices of at most 5 s, posting a received event before each: 29.999 s
        // becomes five slices of 5 and one of 4.999. The 1e-9 bound keeps floating-point leftovers
        // from adding an empty slice.
        for (double left = seconds; left > 1e-9; left -= 5) {
            boost::asio::post(link->strand(), [link = link] { link->onReceived.emit(); });
            advance(std::min(5.0, left));
        }
    }
    // Completions run on the link's strand, as a real link's do.
    void complete(PeerLink::Completion& done, boost::system::error_code error = {}) {
        // std::exchange empties the stored completion before it runs, so each completion runs once
        // and the link can store the next one.
        boost::asio::post(link->strand(), [done = std::exchange(done, nullptr), error] { done(error); });
        pump();
    }

    boost::asio::io_context io;
    std::shared_ptr<platform::fake::ManualExecutor> mainQueue = std::make_shared<platform::fake::ManualExecutor>();
    platform::fake::ManualClock clock;
    platform::fake::ManualTimerFactory timers{clock};
    AuthHarness auth;
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    std::shared_ptr<ScriptedLink> link;
    std::shared_ptr<PeerConnection> connection;
};

// step is where the case stops, name is how the diagnostic line names it, and timeout is that
// step's own deadline.
struct StepCase {
    Step step;
    const char* name;
    double timeout;
};

// The client setup order; reachStep asserts the link runs exactly this sequence.
const std::vector<Step> kClientSteps{Step::resolve, Step::connect, Step::tlsHandshake, Step::webSocketHandshake};

class PeerSetupTest : public ScriptedPeerTest, public ::testing::WithParamInterface<StepCase> {
protected:
    // Completes every step before the case's one, each just inside its own deadline.
    void reachStep() {
        for (Step step : kClientSteps) {
            // Fails if the connection started a different step than the next one in kClientSteps.
            ASSERT_EQ(link->running.back(), step);
            if (step == GetParam().step) return;
            // Each earlier step ends 0.01 s before its own deadline; reaching the WebSocket step
            // spends two connect deadlines and one handshake deadline in total, so only per-step
            // deadlines let it get that far.
            advance(step == Step::resolve || step == Step::connect ? PeerConnection::connectTimeoutSeconds - 0.01
                                                                   : PeerConnection::handshakeTimeoutSeconds - 0.01);
            complete(link->stepDone);
        }
    }
};

TEST_P(PeerSetupTest, AStepThatNeverEndsTimesOutOnItsOwnDeadline) {
    platform::fake::ScopedDiagCapture capture;
    open(kClientSteps);
    reachStep();
    // 0.001 s before the deadline the connection is still preparing; the next 0.001 s must fail
    // it.
    advance(GetParam().timeout - 0.001);
    EXPECT_EQ(events->states, std::vector<State>{State::preparing});
    advance(0.001);
    EXPECT_EQ(events->states, (std::vector<State>{State::preparing, State::failed}));
    EXPECT_EQ(events->losses, 1);
    EXPECT_EQ(link->aborts, 1);
    // The expected text carries Beast's timeout error message, so the deadline is reported through
    // that error code.
    const std::string timedOut = boost::system::error_code(boost::beast::error::timeout).message();
    EXPECT_TRUE(capture.sink().contains("PeerConnection " + std::string(GetParam().name) + " 失敗（" + kPeer + "）：" +
                                        timedOut));
    // The connection has already failed, so no third state appears and no further step starts.
    complete(link->stepDone); // too late: nothing more happens
    EXPECT_EQ(events->states.size(), 2u);
    EXPECT_EQ(link->running.back(), GetParam().step);
}

TEST_P(PeerSetupTest, AStepThatFailsEndsTheLinkWithItsError) {
    platform::fake::ScopedDiagCapture capture;
    open(kClientSteps);
    reachStep();
    complete(link->stepDone, boost::asio::error::connection_refused);
    EXPECT_EQ(events->states, (std::vector<State>{State::preparing, State::failed}));
    EXPECT_EQ(events->losses, 1);
    EXPECT_TRUE(capture.sink().contains("PeerConnection " + std::string(GetParam().name) + " 失敗（" + kPeer + "）：" +
                                        boost::system::error_code(boost::asio::error::connection_refused).message()));
    // Advancing past the write deadline checks that no timer left from setup reports a second
    // loss.
    advance(PeerConnection::writeTimeoutSeconds);
    EXPECT_EQ(events->losses, 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, PeerSetupTest,
                         ::testing::Values(StepCase{Step::resolve, "resolve", PeerConnection::connectTimeoutSeconds},
                                           StepCase{Step::connect, "connect", PeerConnection::connectTimeoutSeconds},
                                           StepCase{Step::tlsHandshake, "TLS handshake",
                                                    PeerConnection::handshakeTimeoutSeconds},
                                           StepCase{Step::webSocketHandshake, "WebSocket handshake",
                                                    PeerConnection::handshakeTimeoutSeconds}),
                         [](const auto& info) {
                             // Test names may not contain spaces, so "TLS handshake" becomes
                             // "TLShandshake".
                             std::string name = info.param.name;
                             std::erase(name, ' ');
                             return name;
                         });

TEST_F(ScriptedPeerTest, EachWriteHasThirtySecondsBeforeTheLinkEnds) {
    platform::fake::ScopedDiagCapture capture;
    // A single setup step, so completing it makes the connection ready.
    open({Step::webSocketHandshake});
    complete(link->stepDone);
    ASSERT_TRUE(connection->isReady());
    for (const char* payload : {"1", "2"})
        connection->send(protocol::CommandMessage(auth.auth, protocol::CommandType::ping, "t1", "Teacher", payload));
    // Only one write runs at a time, so the second message waits behind the first.
    pump();
    // The first write stays unfinished for 20 s, still inside its deadline.
    advanceHearingThePeer(20);
    EXPECT_EQ(link->writes, 1);
    complete(link->writeDone); // the second write starts its own deadline
    EXPECT_EQ(link->writes, 2);
    // The second write's deadline counts from its own start: by now about 50 s have passed since
    // the first write began, and the connection is still ready.
    advanceHearingThePeer(PeerConnection::writeTimeoutSeconds - 0.001);
    EXPECT_TRUE(connection->isReady());
    EXPECT_EQ(events->losses, 0);
    advance(0.001);
    EXPECT_EQ(events->states.back(), State::failed);
    EXPECT_EQ(events->losses, 1);
    EXPECT_TRUE(capture.sink().contains(std::string("PeerConnection 傳送逾時（") + kPeer + "）"));
}

} // namespace
} // namespace tevorin::net
