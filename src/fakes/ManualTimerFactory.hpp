/*
 * Simulates timers for tests. Every timer's state lives in one Shared map keyed by timer id and
 * guarded by one mutex. advance() repeatedly picks the earliest active entry due by the target,
 * moves the clock to that due time and posts the handler. Each start or cancel bumps the entry's
 * generation, and a posted handler runs only if its entry still exists with the same generation.
 */
#pragma once
// Timers driven by a ManualClock: advance() moves the clock and posts every handler that falls due,
// in due-time order, to the timer's executor. Thread-safety: use from the test thread.
#include "fakes/ManualClock.hpp"
#include "platform/Timer.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tevorin::platform::fake {

class ManualTimerFactory final : public TimerFactory {
    struct Entry {
        ExecutorPtr executor;
        // The handler is shared, so a firing already posted keeps its own copy even if the timer
        // is restarted with a new handler.
        std::shared_ptr<Task> handler;
        std::uint64_t generation = 0;
        double due = 0;
        double interval = 0;
        bool repeating = false;
        bool active = false;
    };
    struct Shared {
        std::mutex mutex;
        std::map<std::uint64_t, Entry> entries;
        std::uint64_t nextID = 1;
    };

public:
    explicit ManualTimerFactory(ManualClock& clock) : clock_(clock), shared_(std::make_shared<Shared>()) {}

    std::unique_ptr<Timer> makeTimer(ExecutorPtr executor) override {
        std::lock_guard lock(shared_->mutex);
        auto id = shared_->nextID++;
        shared_->entries[id].executor = std::move(executor);
        return std::make_unique<ManualTimer>(*this, id);
    }

    // Moves the clock forward, firing due timers at their due times. `afterEachFire` (typically a
    // pump of the manual executor) runs after each firing, so handlers see the clock at their due time.
    void advance(double seconds, const std::function<void()>& afterEachFire = {}) {
        const double target = clock_.mediaSeconds() + seconds;
        for (;;) {
            std::uint64_t bestID = 0;
            double bestDue = 0;
            {
                std::lock_guard lock(shared_->mutex);
                for (auto& [id, entry] : shared_->entries) {
                    // The 1e-9 slack lets a timer due exactly at the target fire despite
                    // floating-point sums. On ties the lowest id wins, since the map iterates in
                    // id order and only a strictly earlier due time replaces the pick.
                    if (entry.active && entry.due <= target + 1e-9 && (bestID == 0 || entry.due < bestDue)) {
                        bestID = id;
                        bestDue = entry.due;
                    }
                }
            }
            if (bestID == 0) break;
            // Example: at clock 1.0, advance(2) with a repeating 0.5 s timer started at 1.0 fires
            // at 1.5, 2.0, 2.5 and 3.0, and the clock stands at each of these times when
            // afterEachFire runs.
            if (bestDue > clock_.mediaSeconds()) clock_.advance(bestDue - clock_.mediaSeconds());
            fire(bestID);
            if (afterEachFire) afterEachFire();
        }
        // The clock ends exactly at the target even when nothing fired.
        if (target > clock_.mediaSeconds()) clock_.advance(target - clock_.mediaSeconds());
    }

    std::size_t activeCount() const {
        std::lock_guard lock(shared_->mutex);
        std::size_t n = 0;
        for (auto& [id, entry] : shared_->entries)
            n += entry.active ? 1 : 0;
        return n;
    }

private:
    class ManualTimer final : public Timer {
    public:
        ManualTimer(ManualTimerFactory& owner, std::uint64_t id)
            : shared_(owner.shared_), clock_(owner.clock_), id_(id) {}
        ~ManualTimer() override {
            std::lock_guard lock(shared_->mutex);
            shared_->entries.erase(id_);
        }
        void startOnce(double seconds, Task handler) override { start(seconds, std::move(handler), false); }
        void startRepeating(double interval, Task handler) override { start(interval, std::move(handler), true); }
        void cancel() override {
            std::lock_guard lock(shared_->mutex);
            auto& entry = shared_->entries[id_];
            entry.active = false;
            ++entry.generation;
        }
        bool isActive() const override {
            std::lock_guard lock(shared_->mutex);
            auto it = shared_->entries.find(id_);
            return it != shared_->entries.end() && it->second.active;
        }

    private:
        void start(double seconds, Task handler, bool repeating) {
            std::lock_guard lock(shared_->mutex);
            auto& entry = shared_->entries[id_];
            ++entry.generation;
            entry.handler = std::make_shared<Task>(std::move(handler));
            entry.interval = seconds;
            // The due time counts from the current clock reading, so startOnce(2) at 5.0 falls due
            // at 7.0.
            entry.due = clock_.mediaSeconds() + seconds;
            entry.repeating = repeating;
            entry.active = true;
        }
        std::shared_ptr<Shared> shared_;
        ManualClock& clock_;
        std::uint64_t id_;
    };

    void fire(std::uint64_t id) {
        ExecutorPtr executor;
        std::shared_ptr<Task> handler;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(shared_->mutex);
            auto& entry = shared_->entries[id];
            executor = entry.executor;
            handler = entry.handler;
            generation = entry.generation;
            // A repeating timer with a zero interval is treated as one-shot; otherwise its due
            // time would never move and advance() would pick it forever.
            if (entry.repeating && entry.interval > 0) {
                entry.due += entry.interval;
            } else {
                entry.active = false;
            }
        }
        // The task holds only a weak pointer, so once the factory and every timer are gone, a late
        // task does nothing.
        std::weak_ptr<Shared> weak = shared_;
        executor->post([weak, id, generation, handler] {
            auto shared = weak.lock();
            if (!shared) return;
            {
                std::lock_guard lock(shared->mutex);
                auto it = shared->entries.find(id);
                // A destroyed timer (entry erased) and a cancelled or restarted one (generation
                // changed) both drop the firing. The lock is released before the handler runs, so
                // the handler may start or cancel timers.
                if (it == shared->entries.end() || it->second.generation != generation) return;
            }
            (*handler)();
        });
    }

    ManualClock& clock_;
    std::shared_ptr<Shared> shared_;
};

} // namespace tevorin::platform::fake
