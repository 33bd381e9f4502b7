/*
 * Checks how SnapshotWriter throttles its PNG writes of the latest decoded image to one file. A
 * manual clock and timer factory set the time. Two manual executors hold the writer's main-queue
 * work and its disk work, so each test decides when a write runs and when its completion reports
 * back. The tests cover two rules: only one write is queued on the disk at a time, and writes go
 * out at most once a second, always with the newest image. Which image reached the file is read
 * back from the width in the PNG header.
 */
#include "app/SnapshotWriter.hpp"

#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tevorin::app {
namespace {

// Only the width differs between images, so the width identifies which one was written: a width by
// 2 image at 4 bytes a pixel, filled with 0x40; the result of make is dereferenced, so it must
// succeed for these sizes.
video::DecodedImage imageOfWidth(int width) {
    return *video::DecodedImage::make(width, 2, width * 4,
                                      std::make_shared<const std::vector<std::uint8_t>>(width * 4 * 2, 0x40));
}

// The width in the PNG header (IHDR), 0 when there is no file.
int writtenWidth(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing file reads as no bytes, and anything shorter than the header also gives 0.
    if (bytes.size() < 24) return 0;
    // In PNG the 8-byte signature, the 4-byte chunk length and the 4-byte type come first, so the
    // big-endian width sits at bytes 16 to 19; width 20 reads as 0,0,0,20.
    return (bytes[16] << 24) | (bytes[17] << 16) | (bytes[18] << 8) | bytes[19];
}

class SnapshotWriterTest : public ::testing::Test {
protected:
    SnapshotWriterTest() {
        std::filesystem::create_directories(folder);
        writer = std::make_shared<SnapshotWriter>(path.string(), clock, timers, main, disk);
    }
    ~SnapshotWriterTest() override { std::filesystem::remove_all(folder); }
    void advance(double seconds) {
        // Main-queue work that the timers post is run as the clock moves, so throttle timers take
        // effect inside the advance.
        timers.advance(seconds, [this] { main->runUntilIdle(); });
    }

    // The random seed and test name keep each test's folder apart; the destructor removes the
    // folder with the file in it.
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("tevorin-snapshot-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::path path = folder / "snapshot.png";
    platform::fake::ManualClock clock;
    platform::fake::ManualTimerFactory timers{clock};
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<platform::fake::ManualExecutor> disk = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<SnapshotWriter> writer;
};

// Ten 1.5-second steps are 15 seconds, well past the interval, yet the disk queue stays at one
// while the first write has not finished.
TEST_F(SnapshotWriterTest, OneWriteInFlightAndTheLatestImageWinsWhileTheDiskIsSlow) {
    writer->imageChanged(imageOfWidth(10));
    EXPECT_EQ(disk->pendingCount(), 1U);

    // The disk has not finished: intervals pass, images arrive, nothing more is queued.
    for (int width = 11; width <= 20; ++width) {
        advance(1.5);
        writer->imageChanged(imageOfWidth(width));
    }
    EXPECT_EQ(disk->pendingCount(), 1U);

    disk->runUntilIdle();
    EXPECT_EQ(writtenWidth(path), 10);
    main->runUntilIdle(); // the write reports back; the interval has passed, so the newest goes out
    EXPECT_EQ(disk->pendingCount(), 1U);
    disk->runUntilIdle();
    EXPECT_EQ(writtenWidth(path), 20);
    main->runUntilIdle();
    EXPECT_EQ(disk->pendingCount(), 0U);
}

// The second image comes 0.2 s after the first write. At 0.99 s nothing is queued; at 1.01 s a
// single write goes out, and it carries width 12, not 11.
TEST_F(SnapshotWriterTest, AtMostOnceASecondWithTheNewestImageAtTheEnd) {
    writer->imageChanged(imageOfWidth(10));
    disk->runUntilIdle();
    main->runUntilIdle();
    advance(0.2);
    writer->imageChanged(imageOfWidth(11));
    writer->imageChanged(imageOfWidth(12));
    EXPECT_EQ(disk->pendingCount(), 0U);
    advance(0.79);
    EXPECT_EQ(disk->pendingCount(), 0U);
    advance(0.02);
    ASSERT_EQ(disk->pendingCount(), 1U);
    disk->runUntilIdle();
    EXPECT_EQ(writtenWidth(path), 12);
}

} // namespace
} // namespace tevorin::app
