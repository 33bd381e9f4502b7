/*
 * Tests the Signal listener rules: listeners are called in connect order, and a Connection or
 * ScopedConnection ends a listener's calls. Listeners may disconnect or connect during an emit.
 * The argument is copied for every listener but the last, which gets it moved. Connections must
 * stay harmless after their signal is gone, and connect, disconnect and emit may run from several
 * threads at once.
 */
#include "util/Signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tevorin::util {
namespace {

TEST(SignalTest, EveryListenerRunsInOrderUntilDisconnected) {
    Signal<int> signal;
    std::vector<std::string> calls;
    auto a = signal.connect([&](int v) { calls.push_back("a" + std::to_string(v)); });
    {
        // A ScopedConnection disconnects when it leaves scope, so b hears emit(1) but not emit(2).
        ScopedConnection b = signal.connect([&](int v) { calls.push_back("b" + std::to_string(v)); });
        signal.emit(1);
        EXPECT_TRUE(b.isConnected());
    }
    signal.emit(2);
    a.disconnect();
    a.disconnect(); // idempotent
    signal.emit(3);
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "a2"}));
    EXPECT_FALSE(a.isConnected());
    EXPECT_EQ(signal.listenerCount(), 0u);
}

TEST(SignalTest, ListenersMayChangeTheSignalWhileItEmits) {
    Signal<> signal;
    int selfRemoving = 0;
    int added = 0;
    Connection self;
    // self is assigned only after connect returns, so the listener reaches it through the
    // reference capture when it runs.
    self = signal.connect([&] {
        ++selfRemoving;
        self.disconnect();
        signal.connect([&] { ++added; }); // joins from the next emit on
    });
    signal.emit();
    // A listener connected during an emit is not called by that same emit.
    EXPECT_EQ(added, 0);
    signal.emit();
    // The listener removed itself on the first emit, so the second emit does not call it again.
    EXPECT_EQ(selfRemoving, 1);
    EXPECT_EQ(added, 1);
}

TEST(SignalTest, OnlyTheLastListenerGetsTheBufferMoved) {
    struct Counted {
        int* copies;
        Counted(int* c) : copies(c) {}
        // Counts copies only. The defaulted move constructor leaves the count unchanged.
        Counted(const Counted& other) : copies(other.copies) { ++*copies; }
        Counted(Counted&&) = default;
    };
    Signal<Counted> signal;
    int copies = 0;
    auto one = signal.connect([](Counted) {});
    signal.emit(Counted(&copies));
    // With a single listener the argument is moved in, so no copy is made.
    EXPECT_EQ(copies, 0);
    auto two = signal.connect([](Counted) {});
    signal.emit(Counted(&copies));
    // With two listeners the first gets a copy and the last gets the moved value: one copy.
    EXPECT_EQ(copies, 1);
}

TEST(SignalTest, ConnectionsOutliveTheSignalHarmlessly) {
    Connection connection;
    {
        Signal<> signal;
        connection = signal.connect([] {});
    }
    // Destroying the signal ends its connections, and a later disconnect does nothing.
    EXPECT_FALSE(connection.isConnected());
    connection.disconnect();
}

TEST(SignalTest, EmitsAndConnectsFromManyThreads) {
    Signal<int> signal;
    std::atomic<long> sum{0};
    auto base = signal.connect([&](int v) { sum += v; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // Each iteration connects a listener that ignores the value and removes it again
                // at the end of that iteration.
                ScopedConnection extra = signal.connect([](int) {});
                signal.emit(1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Only base adds to sum: 4 threads × 1000 emits of 1 = 4000.
    EXPECT_EQ(sum.load(), 4000);
    // Every temporary listener is gone by the end, leaving only base.
    EXPECT_EQ(signal.listenerCount(), 1u);
}

} // namespace
} // namespace tevorin::util
