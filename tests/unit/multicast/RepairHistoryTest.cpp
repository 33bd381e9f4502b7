#include "multicast/RepairHistory.hpp"

#include "multicast/ChunkConstants.hpp"

#include <gtest/gtest.h>

namespace tevorin::multicast {
namespace {

using namespace std::chrono_literals;
using Chunks = std::vector<std::uint16_t>;

util::Bytes message(std::size_t chunks) {
    return util::Bytes(chunks * maxChunkPayload - 7, 0x5A);
}

Chunks taken(RepairHistory& history, RepairRequest request, RepairHistory::Clock::time_point at) {
    const auto resend = history.take(request, at);
    return resend ? resend->chunks : Chunks{99};
}

TEST(RepairHistoryTest, AWholeRoomAskingAtOnceCostsOneResendAndEachChunkGoesAtMostTwice) {
    RepairHistory history({.resendsPerChunk = 2});
    history.record(7, message(4));
    const RepairHistory::Clock::time_point t0{};
    EXPECT_EQ(taken(history, {7, {1, 3}}, t0), (Chunks{1, 3}));
    // Thirty classmates lost the same chunks: their requests arrive within the merge window.
    for (int student = 0; student < 30; ++student)
        EXPECT_EQ(taken(history, {7, {1, 3}}, t0 + 2ms), Chunks{}) << student;
    // A retry after the window gets the chunk once more; beyond that, never.
    EXPECT_EQ(taken(history, {7, {3}}, t0 + 15ms), (Chunks{3}));
    EXPECT_EQ(taken(history, {7, {3}}, t0 + 40ms), Chunks{});
    // The whole message: what was not sent twice yet, and nothing out of range or repeated.
    EXPECT_EQ(taken(history, {7, {}}, t0 + 40ms), (Chunks{0, 1, 2}));
    EXPECT_EQ(taken(history, {7, {2, 2, 9}}, t0 + 80ms), (Chunks{2}));
    const auto resend = history.take({7, {}}, t0 + 80ms);
    ASSERT_TRUE(resend);
    EXPECT_EQ(resend->chunkCount, 4);
    EXPECT_EQ(resend->message->size(), message(4).size());
}

TEST(RepairHistoryTest, OnlyRecentMessagesWithinItsLimitsAreKept) {
    RepairHistory history({.messages = 3, .bytes = 10 * maxChunkPayload});
    for (std::uint32_t id = 1; id <= 4; ++id)
        history.record(id, message(2));
    const RepairHistory::Clock::time_point t0{};
    EXPECT_FALSE(history.take({1, {0}}, t0)) << "the oldest went past three messages";
    EXPECT_TRUE(history.take({2, {0}}, t0));
    history.record(5, message(9)); // over the byte limit with the rest: they go, it stays
    EXPECT_FALSE(history.take({4, {0}}, t0));
    EXPECT_EQ(taken(history, {5, {7}}, t0), (Chunks{7}));
    history.record(6, message(11)); // larger than all it may keep: not kept, nothing else lost
    EXPECT_FALSE(history.take({6, {0}}, t0));
    EXPECT_TRUE(history.take({5, {0}}, t0));
    history.clear();
    EXPECT_FALSE(history.take({5, {0}}, t0));
}

} // namespace
} // namespace tevorin::multicast
