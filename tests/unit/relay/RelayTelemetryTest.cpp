/*
 * Drives the relay engine through the shared harness and its manual clock to check telemetry. It
 * covers the local snapshot signal, the relayTelemetry commands sent upstream to the teacher, the
 * order of the downstream list and the snapshot's JSON keys. The fixture records every emitted
 * snapshot, so tests count ticks after each advance of time.
 */
#include "RelayEngineHarness.hpp"

#include "relay/RelayAssignPayload.hpp"

namespace tevorin::relay::testing {
namespace {

// Asks for a period below the floor.
class FastTelemetry : public RelayEngineTest {
protected:
    // Although 0.05 s is requested, the timer fires every 0.2 s: no tick by 0.1 s, one by 0.2 s,
    // and then 0.4 s and 0.6 s.
    FastTelemetry() : RelayEngineTest(0.05) {
        engine->onTelemetry.connect([this](const TelemetrySnapshot& s) { ticks.push_back(s); });
    }

    // Requires every command that reached the far end to be a decodable relayTelemetry command.
    // The second call returns one report, not two, so reports read by an earlier call are not
    // returned again.
    std::vector<RelayTelemetryPayload> reports(const Far& far) {
        std::vector<RelayTelemetryPayload> out;
        for (const auto& command : commandsOf(readAll(*far.end))) {
            EXPECT_EQ(command.type(), CommandType::relayTelemetry);
            auto payload = CommandMessage::decodeJSONPayload<RelayTelemetryPayload>(command.payload());
            EXPECT_TRUE(payload);
            if (payload) out.push_back(*payload);
        }
        return out;
    }

    std::vector<TelemetrySnapshot> ticks;
};

TEST_F(FastTelemetry, TicksAtTheFloorPeriodAndReportsUpstreamOnlyWhenConnected) {
    engine->start();
    advance(0.1);
    EXPECT_TRUE(ticks.empty());
    advance(0.1);
    ASSERT_EQ(ticks.size(), 1u);
    // Nothing is connected yet: the snapshot holds the node's identity, upstream off and every
    // counter at zero.
    EXPECT_EQ(ticks[0], (TelemetrySnapshot{kNodeID, kNodeName, false, 0, 0, 0, 0, 0, 0}));

    auto t = teacher();
    auto s = student("stu-a", "Alice");
    advance(0.2);
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_TRUE(ticks[1].upstreamConnected);
    EXPECT_EQ(ticks[1].downstreamCount, 1);
    // The teacher joined between the first and second ticks, so exactly one report has gone
    // upstream.
    auto first = reports(t);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].relayID, kNodeID);
    EXPECT_FALSE(first[0].relaySlot);
    EXPECT_TRUE(first[0].upstreamConnected);
    EXPECT_EQ(first[0].downstreamCount, 1);
    EXPECT_EQ(first[0].droppedVideoFrames, 0u);
    EXPECT_EQ(first[0].timestampMs, RelayTelemetryPayload::currentTimestampMs(clock));

    // The slot assigned here, 7, appears in the report of the next tick.
    send(t, relayAssignMessage(auth.auth, RelayAssignPayload{kNodeID, 7, {}, false}, kTeacherID, "Mr T"));
    advance(0.2);
    auto second = reports(t);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].relaySlot, 7);

    // After stop, a further second adds no tick; the count stays at the three from 0.2, 0.4 and
    // 0.6 s.
    engine->stop();
    advance(1.0);
    EXPECT_EQ(ticks.size(), 3u);
}

TEST_F(FastTelemetry, RestartLeavesOnlyTheNewTimerTicking) {
    engine->start();
    // A second start must replace the timer, not add one: 0.2 s gives one tick, not two.
    engine->start();
    advance(0.2);
    EXPECT_EQ(ticks.size(), 1u);
}

TEST_F(RelayEngineTest, DownstreamListIsSortedByName) {
    engine->start();
    auto b = student("stu-b", "B");
    auto a = student("stu-a", "A");
    // Students joined as B then A, yet the list comes back ordered by name.
    EXPECT_EQ(engine->downstreamSnapshot(),
              (std::vector<DownstreamInfo>{{"stu-a", "A", true, 0}, {"stu-b", "B", true, 0}}));
    EXPECT_EQ(engine->snapshotTelemetry().downstreamCount, 2);
}

TEST(TelemetrySnapshotJSON, KeysAreTheFieldNames) {
    // Nine distinct values let each key be matched to its own field, and the size check rules out
    // extra keys.
    const TelemetrySnapshot snapshot{"r", "R", true, 2, 3, 4, 5, 6, 7};
    const auto json = snapshot.toJSON();
    EXPECT_EQ(json.at("relayID").as_string(), "r");
    EXPECT_EQ(json.at("relayName").as_string(), "R");
    EXPECT_TRUE(json.at("upstreamConnected").as_bool());
    EXPECT_EQ(json.at("downstreamCount").to_number<int>(), 2);
    EXPECT_EQ(json.at("videoFramesForwarded").to_number<int>(), 3);
    EXPECT_EQ(json.at("audioPacketsForwarded").to_number<int>(), 4);
    EXPECT_EQ(json.at("controlMessagesForwarded").to_number<int>(), 5);
    EXPECT_EQ(json.at("cachedIDRsServed").to_number<int>(), 6);
    EXPECT_EQ(json.at("congestedEvents").to_number<int>(), 7);
    EXPECT_EQ(json.size(), 9u);
}

} // namespace
} // namespace tevorin::relay::testing
