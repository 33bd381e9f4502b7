/*
 * Checks two timer kinds against the same contract: a timer made for an executor posts its handler
 * there when due, so the handler runs only when that executor is drained, and cancelling or
 * restarting drops anything still pending. ManualTimer follows a fake clock the test advances by
 * hand; AsioTimer waits on a Boost.Asio io_context the test runs itself.
 */
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "platform/AsioTimerFactory.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace tevorin::platform;

namespace {

TEST(ManualTimer, OnceRepeatingAndCancelFollowTheClock) {
    fake::ManualClock clock;
    fake::ManualTimerFactory timers(clock);
    auto main = std::make_shared<fake::ManualExecutor>();
    std::vector<double> onceAt;
    std::vector<double> tickAt;
    auto once = timers.makeTimer(main);
    auto ticker = timers.makeTimer(main);
    const double start = clock.mediaSeconds();
    once->startOnce(1.5, [&] { onceAt.push_back(clock.mediaSeconds() - start); });
    ticker->startRepeating(5.0, [&] { tickAt.push_back(clock.mediaSeconds() - start); });

    // At 1.0 s nothing is due; at 1.5 s the one-shot fires.
    timers.advance(1.0);
    EXPECT_EQ(main->runUntilIdle(), 0u);
    timers.advance(0.5);
    main->runUntilIdle();
    EXPECT_EQ(onceAt, std::vector<double>{1.5});
    EXPECT_FALSE(once->isActive());

    // Draining main while advancing lets each tick read the clock at its own firing, giving 5 and
    // 10 rather than the end time 11.5 twice.
    timers.advance(10.0, [&] { main->runUntilIdle(); });
    EXPECT_EQ(tickAt, (std::vector<double>{5.0, 10.0}));

    // A tick already queued when the timer is cancelled does not run.
    timers.advance(3.5);
    ticker->cancel();
    main->runUntilIdle();
    EXPECT_EQ(tickAt.size(), 2u);
    EXPECT_EQ(timers.activeCount(), 0u);
}

TEST(ManualTimer, RestartReplacesTheSchedule) {
    fake::ManualClock clock;
    fake::ManualTimerFactory timers(clock);
    auto main = std::make_shared<fake::ManualExecutor>();
    int fired = 0;
    auto timer = timers.makeTimer(main);
    timer->startOnce(1.0, [&] { fired += 1; });
    timers.advance(0.9);
    // Restarting at 0.9 s drops the first schedule: nothing runs at 1.0 or 1.8, the new one is due
    // at 1.9, so only the 10 counts.
    timer->startOnce(1.0, [&] { fired += 10; });
    timers.advance(0.9);
    main->runUntilIdle();
    EXPECT_EQ(fired, 0);
    timers.advance(0.2);
    main->runUntilIdle();
    EXPECT_EQ(fired, 10);
}

TEST(AsioTimer, FiresOnItsExecutorAndCancelPreventsTheHandler) {
    boost::asio::io_context io;
    AsioTimerFactory factory(io);
    auto main = std::make_shared<fake::ManualExecutor>();
    int fired = 0;
    auto due = factory.makeTimer(main);
    auto cancelled = factory.makeTimer(main);
    due->startOnce(0.0, [&] { ++fired; });
    cancelled->startOnce(0.0, [&] { fired += 100; });
    cancelled->cancel();
    EXPECT_FALSE(cancelled->isActive());
    io.run(); // only zero-delay waits are pending, so this returns at once
    EXPECT_EQ(fired, 0) << "handlers run on the target executor, not on the io thread";
    main->runUntilIdle();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(due->isActive());
}

TEST(AsioTimer, DestroyingATimerWithAQueuedTickIsSafe) {
    boost::asio::io_context io;
    AsioTimerFactory factory(io);
    auto main = std::make_shared<fake::ManualExecutor>();
    int fired = 0;
    {
        auto timer = factory.makeTimer(main);
        timer->startRepeating(0.0, [&] { ++fired; });
        io.run_one(); // first tick queued on main, next wait armed
    }
    // With the timer gone, neither the armed wait nor the tick already on main runs its handler.
    io.poll();
    main->runUntilIdle();
    EXPECT_EQ(fired, 0);
}

} // namespace
