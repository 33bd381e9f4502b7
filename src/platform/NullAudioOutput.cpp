/*
 * A silent audio output that still pulls audio at the clock's pace. Each stream's timer fires
 * every period on the render executor. On each tick it works out how many frames the clock says
 * are due and pulls them from the owner's render callback, and then the tap, in fixed blocks. All
 * streams of one output share one Shared record under its mutex: the live set, the counters read
 * by observe(), the pending start failures and the tap. Streams join the live set when built and
 * leave it when destroyed, so changeConfiguration() reaches exactly the streams that exist.
 */
#include "platform/NullAudioOutput.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <set>
#include <vector>

namespace tevorin::platform {

namespace {
// After a stall the output catches up by at most this much, as a real device would drop it.
constexpr double maxCatchUpSeconds = 0.1;
// Size of each stream's scratch buffers; a larger pass is split into blocks of at most this many
// frames.
constexpr int renderBlockFrames = 480;
} // namespace

class NullAudioStream;

struct NullAudioOutput::Shared {
    mutable std::mutex mutex;
    std::set<NullAudioStream*> live;
    Observed observed;
    // How many more start() calls fail with `failure`; counts down to zero.
    int failingStarts = 0;
    std::string failure;
    NullAudioOutput::Tap tap;
};

class NullAudioStream final : public AudioOutputStream {
public:
    // Each new stream overwrites the observed rate and resets the observed volume to 1, so both
    // describe the newest stream.
    NullAudioStream(const Clock& clock, std::unique_ptr<Timer> timer, double period, AudioOutput::Format format,
                    AudioOutput::Callbacks callbacks, std::shared_ptr<NullAudioOutput::Shared> shared)
        : clock_(clock), timer_(std::move(timer)), period_(period), format_(format), callbacks_(std::move(callbacks)),
          shared_(std::move(shared)) {
        std::lock_guard lock(shared_->mutex);
        shared_->live.insert(this);
        ++shared_->observed.streamsMade;
        shared_->observed.sampleRate = format_.sampleRate;
        shared_->observed.volume = 1;
    }
    // Stopping first cancels the timer, so renderDue cannot run on a destroyed stream.
    ~NullAudioStream() override {
        stop();
        std::lock_guard lock(shared_->mutex);
        shared_->live.erase(this);
    }

    // A queued failure is counted and consumed even for a stream that already runs; a second start
    // of a running stream only bumps `starts`.
    bool start(std::string& error) override {
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->observed.starts;
            if (shared_->failingStarts > 0) {
                --shared_->failingStarts;
                error = shared_->failure;
                return false;
            }
        }
        std::lock_guard lock(renderMutex_);
        if (running_) return true;
        running_ = true;
        // Rendering is measured from now, so the first tick covers only the time since start.
        lastRender_ = clock_.mediaSeconds();
        {
            std::lock_guard sharedLock(shared_->mutex);
            ++shared_->observed.streamsRunning;
        }
        timer_->startRepeating(period_, [this] { renderDue(); });
        return true;
    }

    // The timer is cancelled outside renderMutex_; a tick that takes the lock afterwards sees
    // running_ false and returns. The early return keeps streamsRunning from being decremented
    // twice.
    void stop() override {
        timer_->cancel();
        std::lock_guard lock(renderMutex_);
        if (!running_) return;
        running_ = false;
        std::lock_guard sharedLock(shared_->mutex);
        --shared_->observed.streamsRunning;
    }

    bool isRunning() const override {
        std::lock_guard lock(renderMutex_);
        return running_;
    }

    void setVolume(float volume) override {
        std::lock_guard lock(shared_->mutex);
        shared_->observed.volume = volume;
    }

    double presentationLatencySeconds() const override { return 0; }

    void setTargetLatencySeconds(double seconds) override {
        std::lock_guard lock(shared_->mutex);
        shared_->observed.targetLatencySeconds = seconds;
    }

    // Read by changeConfiguration() under the shared mutex.
    const std::function<void()>& changeListener() const { return callbacks_.onConfigurationChange; }

private:
    // Runs on the render executor; the timer is cancelled before the stream goes away.
    void renderDue() {
        std::lock_guard lock(renderMutex_);
        if (!running_) return;
        const double now = clock_.mediaSeconds();
        // Clamped so a stall does not flood the callback: after a 0.5 s stall at 48000 Hz only
        // 4800 frames are rendered.
        const double elapsed = std::min(now - lastRender_, maxCatchUpSeconds);
        auto due = static_cast<std::int64_t>(std::floor(elapsed * format_.sampleRate + carry_));
        // Fractional frames carry into the next tick. At 44100 Hz, 0.0101 s gives 445.41; 445
        // frames are rendered and 0.41 is kept.
        carry_ = elapsed * format_.sampleRate + carry_ - static_cast<double>(due);
        lastRender_ = now;
        std::uint64_t rendered = 0;
        NullAudioOutput::Tap tap;
        {
            std::lock_guard sharedLock(shared_->mutex);
            // Copied so the tap runs without the shared mutex held, and setTap() may replace it
            // meanwhile.
            tap = shared_->tap;
        }
        // 1000 due frames go out as 480, 480 and 40.
        while (due > 0) {
            const int frames = static_cast<int>(std::min<std::int64_t>(due, renderBlockFrames));
            if (callbacks_.render) callbacks_.render(left_.data(), right_.data(), frames);
            if (tap) tap(left_.data(), right_.data(), frames);
            due -= frames;
            rendered += static_cast<std::uint64_t>(frames);
        }
        std::lock_guard sharedLock(shared_->mutex);
        shared_->observed.framesRendered += rendered;
    }

    const Clock& clock_;
    std::unique_ptr<Timer> timer_;
    const double period_;
    const AudioOutput::Format format_;
    const AudioOutput::Callbacks callbacks_;
    std::shared_ptr<NullAudioOutput::Shared> shared_;
    mutable std::mutex renderMutex_;
    bool running_ = false;
    double lastRender_ = 0;
    double carry_ = 0;
    std::array<float, renderBlockFrames> left_{};
    std::array<float, renderBlockFrames> right_{};
};

NullAudioOutput::NullAudioOutput(const Clock& clock, TimerFactory& timers, ExecutorPtr renderExecutor,
                                 double periodSeconds)
    : clock_(clock), timers_(timers), renderExecutor_(std::move(renderExecutor)), periodSeconds_(periodSeconds),
      shared_(std::make_shared<Shared>()) {}

NullAudioOutput::~NullAudioOutput() = default;

std::unique_ptr<AudioOutputStream> NullAudioOutput::makeStream(const Format& format, const std::string&,
                                                               Callbacks callbacks) {
    // Each stream gets its own timer on the render executor; the name is unused.
    return std::make_unique<NullAudioStream>(clock_, timers_.makeTimer(renderExecutor_), periodSeconds_, format,
                                             std::move(callbacks), shared_);
}

NullAudioOutput::Observed NullAudioOutput::observe() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->observed;
}

// Replaces any earlier count rather than adding to it; a count of 0 ends pending failures.
void NullAudioOutput::failStarts(int count, std::string error) {
    std::lock_guard lock(shared_->mutex);
    shared_->failingStarts = count;
    shared_->failure = std::move(error);
}

void NullAudioOutput::setTap(Tap tap) {
    std::lock_guard lock(shared_->mutex);
    shared_->tap = std::move(tap);
}

void NullAudioOutput::changeConfiguration() {
    // Copied under the lock and called after it: an owner may drop its stream while it hears this.
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(shared_->mutex);
        // Streams without a listener are skipped.
        for (auto* stream : shared_->live)
            if (stream->changeListener()) listeners.push_back(stream->changeListener());
    }
    for (auto& listener : listeners)
        listener();
}

} // namespace tevorin::platform
