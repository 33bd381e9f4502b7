/*
 * Tests BrightnessManager against a fake backend that records every level set and can report a
 * stored level and a status code. Diagnostic lines are captured with ScopedDiagCapture.
 * Construction logs one line when a backend is present and another when it is null. set() clamps
 * the level to between 0.02 and 1.0, logs the percentage with the backend's result, and ignores
 * non-finite input. reset() sets full brightness, and current() falls back to 1.0.
 */
#include "device/BrightnessManager.hpp"
#include "fakes/FakeBrightnessBackend.hpp"
#include "fakes/RecordingDiagSink.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using tevorin::device::BrightnessManager;
using tevorin::platform::fake::FakeBrightnessBackend;
using tevorin::platform::fake::ScopedDiagCapture;

namespace {

TEST(BrightnessManager, CreationLogsWhetherTheBacklightIsControllable) {
    ScopedDiagCapture capture;
    FakeBrightnessBackend backend;
    BrightnessManager ready(&backend);
    BrightnessManager missing(nullptr);
    EXPECT_EQ(capture.sink().lines(), (std::vector<std::string>{"亮度控制已就緒（DisplayServices）",
                                                                "亮度控制不可用（DisplayServices 符號載入失敗）"}));
}

TEST(BrightnessManager, ClampsAndLogsEachChange) {
    struct Case {
        float level;
        float expectedSet;
        const char* expectedLine;
    };
    // Levels below 0.02, including zero and negatives, become 0.02 and are logged as 2%. Above 1.0
    // they become 1.0. 0.999 is logged as 99%, so the percentage is truncated rather than rounded.
    const Case cases[] = {
        {0.0f, 0.02f, "亮度調整為 2%（result=0）"},     {-5.0f, 0.02f, "亮度調整為 2%（result=0）"},
        {0.02f, 0.02f, "亮度調整為 2%（result=0）"},    {0.5f, 0.5f, "亮度調整為 50%（result=0）"},
        {0.999f, 0.999f, "亮度調整為 99%（result=0）"}, {1.0f, 1.0f, "亮度調整為 100%（result=0）"},
        {3.0f, 1.0f, "亮度調整為 100%（result=0）"},
    };
    for (const auto& c : cases) {
        ScopedDiagCapture capture;
        FakeBrightnessBackend backend;
        BrightnessManager manager(&backend);
        // Clearing drops the line logged at construction, so only the line from set() is compared.
        capture.sink().clear();
        manager.set(c.level);
        ASSERT_EQ(backend.levelsSet.size(), 1u);
        EXPECT_FLOAT_EQ(backend.levelsSet[0], c.expectedSet) << c.level;
        EXPECT_EQ(capture.sink().lines(), std::vector<std::string>{c.expectedLine}) << c.level;
    }
}

TEST(BrightnessManager, LogsTheBackendStatusAndResetGoesToFull) {
    ScopedDiagCapture capture;
    FakeBrightnessBackend backend;
    // The backend's status is copied verbatim into the result field of the logged line.
    backend.status = -13;
    BrightnessManager manager(&backend);
    capture.sink().clear();
    manager.reset();
    EXPECT_EQ(backend.levelsSet, std::vector<float>{1.0f});
    EXPECT_EQ(capture.sink().lines(), std::vector<std::string>{"亮度調整為 100%（result=-13）"});
}

TEST(BrightnessManager, NonFiniteLevelsNeverReachTheBacklight) {
    ScopedDiagCapture capture;
    FakeBrightnessBackend backend;
    BrightnessManager manager(&backend);
    capture.sink().clear();
    for (float level : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()}) {
        manager.set(level);
    }
    EXPECT_TRUE(backend.levelsSet.empty());
    // Each non-finite value logs its own ignored line and never calls the backend, so three inputs
    // give three lines and no level.
    EXPECT_EQ(capture.sink().lines(), std::vector<std::string>(3, "亮度調整已忽略（數值無效）"));
}

TEST(BrightnessManager, WithoutBackendSetDoesNothingAndCurrentIsFull) {
    ScopedDiagCapture capture;
    BrightnessManager manager(nullptr);
    capture.sink().clear();
    manager.set(0.3f);
    // With no backend, set() neither logs nor fails.
    EXPECT_TRUE(capture.sink().lines().empty());
    EXPECT_EQ(manager.current(), 1.0f);
}

TEST(BrightnessManager, CurrentReadsTheBacklightOrFallsBackToFull) {
    ScopedDiagCapture capture;
    FakeBrightnessBackend backend;
    BrightnessManager manager(&backend);
    // Before storedLevel is assigned, current() reports 1.0. After it is assigned, that value is
    // returned.
    EXPECT_EQ(manager.current(), 1.0f);
    backend.storedLevel = 0.4f;
    EXPECT_FLOAT_EQ(manager.current(), 0.4f);
}

} // namespace
