#include "device/DisplayKeepAlive.hpp"
#include "fakes/FakeActivityInhibitor.hpp"

#include <gtest/gtest.h>

#include <thread>

using tevorin::device::DisplayKeepAlive;
using tevorin::platform::fake::FakeActivityInhibitor;

namespace {

TEST(DisplayKeepAlive, HoldsOneAssertionWhileAnyReferenceRemains) {
    FakeActivityInhibitor inhibitor;
    DisplayKeepAlive keepAlive(inhibitor);
    keepAlive.engage();
    keepAlive.engage();
    EXPECT_EQ(inhibitor.beginCalls, 1);
    EXPECT_EQ(inhibitor.lastReason(), "Tevorin 正在接收教師屏幕廣播");
    keepAlive.release();
    EXPECT_EQ(keepAlive.referenceCount(), 1);
    EXPECT_EQ(inhibitor.active, 1);
    keepAlive.release();
    EXPECT_EQ(keepAlive.referenceCount(), 0);
    EXPECT_EQ(inhibitor.active, 0);
    EXPECT_FALSE(keepAlive.isAsserted());
}

TEST(DisplayKeepAlive, UnmatchedReleaseStaysAtZeroAndDoesNothingElse) {
    FakeActivityInhibitor inhibitor;
    DisplayKeepAlive keepAlive(inhibitor);
    keepAlive.release();
    keepAlive.release();
    EXPECT_EQ(keepAlive.referenceCount(), 0);
    EXPECT_EQ(inhibitor.beginCalls, 0);
    keepAlive.engage();
    EXPECT_EQ(keepAlive.referenceCount(), 1);
    EXPECT_EQ(inhibitor.active, 1);
}

TEST(DisplayKeepAlive, FailedBeginIsRetriedByTheNextEngage) {
    FakeActivityInhibitor inhibitor;
    inhibitor.failBegin = true;
    DisplayKeepAlive keepAlive(inhibitor);
    keepAlive.engage();
    EXPECT_FALSE(keepAlive.isAsserted());
    inhibitor.failBegin = false;
    keepAlive.engage();
    EXPECT_TRUE(keepAlive.isAsserted());
    EXPECT_EQ(inhibitor.beginCalls, 2);
    EXPECT_EQ(keepAlive.referenceCount(), 2);
}

TEST(DisplayKeepAlive, ConcurrentPairsBalance) {
    FakeActivityInhibitor inhibitor;
    DisplayKeepAlive keepAlive(inhibitor);
    keepAlive.engage(); // held throughout, so the assertion must never end
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                keepAlive.engage();
                keepAlive.release();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(keepAlive.referenceCount(), 1);
    EXPECT_EQ(inhibitor.beginCalls, 1);
    EXPECT_EQ(inhibitor.active, 1);
}

} // namespace
