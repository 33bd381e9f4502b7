/*
 * Tests the order in which KeyframeFanout hands frames to links, using one manual executor shared
 * by every fake link. FakeLink posts a task for each frame and records an entry such as K3 when
 * that task runs, and only then calls the taken callback. The admitted list therefore shows the
 * order in which frames reached links. The tests check four things: audio queued after a keyframe
 * waits for at most copiesInFlight keyframe copies, each keyframe starts one link further round
 * and reaches every link once, later frames follow each link's own keyframe, and inter frames go
 * out at once when nothing waits.
 */
#include "relay/KeyframeFanout.hpp"

#include "fakes/ManualExecutor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tevorin::relay {
namespace {

// Forty links give a keyframe far more copies than are let into flight together.
constexpr int kLinks = 40;

// One I/O queue shared by every link, as on the relay: a link admits a frame when its task runs.
struct Io {
    platform::fake::ManualExecutor queue;
    std::vector<std::string> admitted; // "K3": link 3 took a keyframe; "P3", "A3" likewise
};

struct FakeLink {
    Io& io;
    int id;
    // The two unnamed flags are ignored. taken runs inside the posted task after the entry is
    // recorded, so the fanout learns of an admission only when the queue reaches it.
    void sendPrepackedFrame(const net::PeerSendQueues::Message& wire, bool, bool, std::function<void()> taken) {
        io.queue.post([this, wire, taken = std::move(taken)] {
            io.admitted.push_back(std::string(wire->begin(), wire->end()) + std::to_string(id));
            if (taken) taken();
        });
    }
    void sendAudio() {
        io.queue.post([this] { io.admitted.push_back("A" + std::to_string(id)); });
    }
};

// The kind character becomes the single wire byte, which FakeLink prints as the prefix of its
// entry.
net::PeerSendQueues::Message message(char kind) {
    return std::make_shared<const util::Bytes>(util::Bytes{static_cast<std::uint8_t>(kind)});
}

class KeyframeFanoutTest : public ::testing::Test {
protected:
    KeyframeFanoutTest() {
        for (int i = 0; i < kLinks; ++i)
            links.push_back(std::make_shared<FakeLink>(FakeLink{io, i}));
    }
    // Only 'K' is sent as a keyframe, and the last argument is always true here.
    void send(char kind) { fanout->send(links, message(kind), kind == 'K', true); }
    // Every link's audio, queued after the keyframes, waits for at most the copies in flight.
    void expectAudioWaitsOnlyForTheCopiesInFlight() const {
        for (int i = 0; i < kLinks; ++i) {
            // Counts the keyframe copies of every link admitted before this link's audio. That
            // count must not exceed copiesInFlight.
            const auto audio = position("A" + std::to_string(i));
            const auto copiesBefore = std::count_if(io.admitted.begin(), io.admitted.begin() + static_cast<long>(audio),
                                                    [](const std::string& e) { return e[0] == 'K'; });
            EXPECT_LE(copiesBefore, KeyframeFanout<std::shared_ptr<FakeLink>>::copiesInFlight) << "link " << i;
        }
    }
    // Returns the index of entry in admitted. A missing entry fails the test and yields the list's
    // size.
    std::size_t position(const std::string& entry) const {
        const auto it = std::find(io.admitted.begin(), io.admitted.end(), entry);
        EXPECT_NE(it, io.admitted.end()) << entry;
        return static_cast<std::size_t>(it - io.admitted.begin());
    }

    Io io;
    std::vector<std::shared_ptr<FakeLink>> links;
    std::shared_ptr<KeyframeFanout<std::shared_ptr<FakeLink>>> fanout =
        KeyframeFanout<std::shared_ptr<FakeLink>>::create();
};

TEST_F(KeyframeFanoutTest, AudioQueuedDuringAKeyframeWaitsOnlyForTheCopiesInFlight) {
    send('K');
    for (auto& link : links)
        link->sendAudio();
    io.queue.runUntilIdle();
    // Forty keyframe copies plus forty audio entries.
    ASSERT_EQ(io.admitted.size(), 2u * kLinks);
    expectAudioWaitsOnlyForTheCopiesInFlight();
}

TEST_F(KeyframeFanoutTest, KeyframesForOneLinkEachTakeTheirTurnLikeAClassJoiningAtOnce) {
    // Forty single-link sends, as when a whole class joins at once, still share the limit on
    // copies in flight.
    for (auto& link : links)
        fanout->send({link}, message('K'), true, true);
    for (auto& link : links)
        link->sendAudio();
    io.queue.runUntilIdle();
    ASSERT_EQ(io.admitted.size(), 2u * kLinks);
    expectAudioWaitsOnlyForTheCopiesInFlight();
    for (int i = 0; i < kLinks; ++i)
        position("K" + std::to_string(i)); // each link got its own
}

TEST_F(KeyframeFanoutTest, EachKeyframeStartsOneLinkFurtherAndReachesEveryLinkOnce) {
    // Running kLinks + 2 turns wraps the starting link: turn 40 starts at link 0 again and turn 41
    // at link 1.
    for (int turn = 0; turn < kLinks + 2; ++turn) {
        io.admitted.clear();
        send('K');
        io.queue.runUntilIdle();
        ASSERT_EQ(io.admitted.size(), static_cast<std::size_t>(kLinks));
        EXPECT_EQ(io.admitted.front(), "K" + std::to_string(turn % kLinks)) << "turn " << turn;
        std::vector<std::string> sorted = io.admitted;
        std::sort(sorted.begin(), sorted.end());
        // After sorting, unique returns end only when no entry repeats, so no link got two copies.
        EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    }
}

TEST_F(KeyframeFanoutTest, LaterFramesFollowEachLinksKeyframeAndSkipTheOthersCopies) {
    send('K');
    io.queue.runPending(); // the first links have their copies; the others wait
    send('P');
    io.queue.runUntilIdle();
    ASSERT_EQ(io.admitted.size(), 2u * kLinks);
    for (int i = 0; i < kLinks; ++i)
        EXPECT_LT(position("K" + std::to_string(i)), position("P" + std::to_string(i))) << "link " << i;
    // Link 0's next frame does not wait for the 39 other copies.
    EXPECT_LT(position("P0"), position("K" + std::to_string(kLinks - 1)));
}

TEST_F(KeyframeFanoutTest, InterFramesWithNothingWaitingGoOutAtOnceInLinkOrder) {
    send('P');
    // With no keyframe in progress, an inter frame leaves no copies waiting.
    EXPECT_EQ(fanout->waitingCopies(), 0u);
    io.queue.runPending();
    ASSERT_EQ(io.admitted.size(), static_cast<std::size_t>(kLinks));
    for (int i = 0; i < kLinks; ++i)
        EXPECT_EQ(io.admitted[static_cast<std::size_t>(i)], "P" + std::to_string(i));
}

} // namespace
} // namespace tevorin::relay
