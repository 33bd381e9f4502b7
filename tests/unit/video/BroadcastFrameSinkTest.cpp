/*
 * Tests how BroadcastFrameSink hands decoded images over to the main executor. The fake
 * ManualExecutor holds tasks until runUntilIdle, so a test can control when a hand-over runs. Any
 * number of deliveries before that run collapse into one queued hop, and the hop applies only the
 * newest image. clearBroadcastImage bumps the delivery generation, which drops images of older
 * generations. A hop still queued after the sink is destroyed does nothing.
 */
#include "video/BroadcastFrameSink.hpp"

#include "fakes/ManualExecutor.hpp"

#include <gtest/gtest.h>

namespace tevorin::video {
namespace {

// An image whose width names it.
video::DecodedImage imageWithID(int id) {
    // A one-row image whose width is id, over a buffer of id × 4 bytes. The dereference assumes
    // make accepts these arguments.
    return *video::DecodedImage::make(
        id, 1, id * 4, std::make_shared<const std::vector<std::uint8_t>>(static_cast<std::size_t>(id) * 4));
}

class BroadcastFrameSinkTest : public ::testing::Test {
protected:
    BroadcastFrameSinkTest() {
        // Records the width seen after each change, or 0 once the sink holds no image.
        sink->onImageChanged.connect(
            [this] { changes.push_back(sink->latestImage() ? sink->latestImage()->width() : 0); });
    }

    // Declared before sink, because sink is created with it.
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<BroadcastFrameSink> sink = BroadcastFrameSink::create(main);
    std::vector<int> changes; // width of the image after each change; 0 = none
};

TEST_F(BroadcastFrameSinkTest, TenImagesBeforeMainRunsGiveOneUpdateWithTheTenth) {
    for (int id = 1; id <= 10; ++id)
        sink->deliverDecodedImage(imageWithID(id), sink->currentDeliveryGeneration());
    // Only one hop is queued, however many images arrive before main runs, and it applies the
    // newest image.
    EXPECT_EQ(main->pendingCount(), 1U);
    main->runUntilIdle();
    EXPECT_EQ(changes, (std::vector<int>{10}));
    EXPECT_TRUE(sink->hasBroadcastFrame());

    // The hop is done, so the next image schedules a new one.
    sink->deliverDecodedImage(imageWithID(11), std::nullopt);
    EXPECT_EQ(main->pendingCount(), 1U);
    main->runUntilIdle();
    EXPECT_EQ(changes, (std::vector<int>{10, 11}));
}

TEST_F(BroadcastFrameSinkTest, ImagesOfOldGenerationAfterClearNeverApply) {
    const auto old = sink->currentDeliveryGeneration();
    sink->deliverDecodedImage(imageWithID(1), old);
    main->runUntilIdle();

    sink->clearBroadcastImage();
    // A clear raises the generation by exactly one, drops the current image and reports a change,
    // recorded as 0.
    EXPECT_EQ(sink->currentDeliveryGeneration(), old + 1);
    EXPECT_FALSE(sink->latestImage());
    EXPECT_FALSE(sink->hasBroadcastFrame());
    sink->deliverDecodedImage(imageWithID(2), old);
    // An image tagged with the old generation is dropped at once and queues nothing.
    EXPECT_EQ(main->pendingCount(), 0U);
    main->runUntilIdle();
    EXPECT_EQ(changes, (std::vector<int>{1, 0}));

    sink->deliverDecodedImage(imageWithID(3), old + 1);
    main->runUntilIdle();
    EXPECT_EQ(changes, (std::vector<int>{1, 0, 3}));
}

TEST_F(BroadcastFrameSinkTest, ClearWhileHandOverIsQueuedDropsThePendingImage) {
    sink->deliverDecodedImage(imageWithID(1), sink->currentDeliveryGeneration());
    sink->clearBroadcastImage();
    main->runUntilIdle();
    // The clear came before the hop ran, so no image was applied and no change was reported.
    EXPECT_TRUE(changes.empty());
    EXPECT_FALSE(sink->latestImage());

    // The hop still queued from before the clear carries a newer image accepted after it.
    sink->deliverDecodedImage(imageWithID(2), sink->currentDeliveryGeneration());
    sink->clearBroadcastImage();
    sink->deliverDecodedImage(imageWithID(3), sink->currentDeliveryGeneration());
    // The hop queued before the second clear is reused, and no second hop is queued.
    EXPECT_EQ(main->pendingCount(), 1U);
    main->runUntilIdle();
    EXPECT_EQ(sink->latestImage()->width(), 3);
}

TEST_F(BroadcastFrameSinkTest, HandOverAfterSinkIsGoneDoesNothing) {
    sink->deliverDecodedImage(imageWithID(1), std::nullopt);
    sink.reset();
    // The queued hop still runs once but finds the sink gone, so no change is reported.
    EXPECT_EQ(main->runUntilIdle(), 1U);
    EXPECT_TRUE(changes.empty());
}

} // namespace
} // namespace tevorin::video
