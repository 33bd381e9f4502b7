/*
 * Builds timers on a steady_timer whose handlers are posted to a given executor. Each start or
 * cancel bumps a generation number under a mutex in state shared with the wait callbacks. A
 * callback runs its handler only if the generation it was armed with is still current, checked
 * once when the wait ends and again on the executor, so a cancel or restart in between drops the
 * stale tick.
 */
#include "platform/AsioTimerFactory.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>

namespace tevorin::platform {

namespace {

// State shared with in-flight waits, so a wait that completes after the timer is gone is harmless.
struct TimerState {
    std::mutex mutex;
    // Counts starts and cancels; a wait belongs to the run whose value it captured.
    std::uint64_t generation = 0;
    bool active = false;
};

class AsioTimer final : public Timer {
public:
    AsioTimer(boost::asio::io_context& context, ExecutorPtr executor)
        : timer_(context), executor_(std::move(executor)), state_(std::make_shared<TimerState>()) {}
    ~AsioTimer() override { cancel(); }

    void startOnce(double seconds, Task handler) override { start(seconds, std::move(handler), false); }
    void startRepeating(double interval, Task handler) override { start(interval, std::move(handler), true); }

    void cancel() override {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
        state_->active = false;
        timer_.cancel();
    }

    bool isActive() const override {
        std::lock_guard lock(state_->mutex);
        return state_->active;
    }

private:
    void start(double seconds, Task handler, bool repeating) {
        std::lock_guard lock(state_->mutex);
        // Restarting an active timer makes the earlier wait's callback return, even if its
        // cancellation came too late.
        const auto generation = ++state_->generation;
        state_->active = true;
        // A repeating timer with no interval would spin the pool; 1 ms is the floor.
        const double floor = repeating ? 0.001 : 0.0;
        // For example, 0.25 s becomes 250 ms. A repeating 0 becomes 1 ms, and a one-shot 0 or a
        // negative value is clamped to 0.
        interval_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds < floor ? floor : seconds));
        // Shared so that a callback still in flight keeps the old handler alive after a restart
        // replaces handler_.
        handler_ = std::make_shared<Task>(std::move(handler));
        repeating_ = repeating;
        timer_.expires_after(interval_);
        arm(generation);
    }

    // Called with state_->mutex held.
    void arm(std::uint64_t generation) {
        std::weak_ptr<TimerState> weakState = state_;
        auto handler = handler_;
        auto executor = executor_;
        const bool repeating = repeating_;
        timer_.async_wait(
            [this, weakState, handler, executor, generation, repeating](const boost::system::error_code& ec) {
                if (ec) return;
                auto state = weakState.lock();
                if (!state) return;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->generation != generation) return;
                    if (repeating) {
                        // Fixed-rate schedule: late ticks do not push later ones back.
                        timer_.expires_at(timer_.expiry() + interval_);
                        arm(generation);
                    } else {
                        state->active = false;
                    }
                }
                executor->post([weakState, handler, generation] {
                    auto state = weakState.lock();
                    if (!state) return;
                    {
                        std::lock_guard lock(state->mutex);
                        if (state->generation != generation) return;
                    }
                    (*handler)();
                });
            });
    }

    boost::asio::steady_timer timer_;
    ExecutorPtr executor_;
    std::shared_ptr<TimerState> state_;
    std::shared_ptr<Task> handler_;
    std::chrono::steady_clock::duration interval_{};
    bool repeating_ = false;
};

} // namespace

std::unique_ptr<Timer> AsioTimerFactory::makeTimer(ExecutorPtr executor) {
    return std::make_unique<AsioTimer>(context_, std::move(executor));
}

} // namespace tevorin::platform
