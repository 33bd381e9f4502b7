#pragma once
// An output that plays nowhere but pulls at the pace of the injected clock, so the audio clock runs
// and the picture stays in step where there is no sound server, and so tests drive the players
// without one. Its switches (failed starts, a changed configuration) stand in for what a real
// server does to its clients.
// Thread-safety: every method is safe from any thread; render calls run on the given executor.
#include "platform/AudioOutput.hpp"
#include "platform/Clock.hpp"
#include "platform/Timer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tevorin::platform {

class NullAudioOutput final : public AudioOutput {
public:
    static constexpr double defaultPeriodSeconds = 0.01;

    NullAudioOutput(const Clock& clock, TimerFactory& timers, ExecutorPtr renderExecutor,
                    double periodSeconds = defaultPeriodSeconds);
    ~NullAudioOutput() override;

    std::unique_ptr<AudioOutputStream> makeStream(const Format& format, const std::string& name,
                                                  Callbacks callbacks) override;

    struct Observed {
        int streamsMade = 0;
        int streamsRunning = 0;
        int starts = 0;
        float volume = 1;                 // of the newest stream
        int sampleRate = 0;               // of the newest stream
        std::uint64_t framesRendered = 0; // by every stream together
        double targetLatencySeconds = 0;  // last asked of any stream; 0 = never
    };
    Observed observe() const;

    // The next `count` starts fail with `error`.
    void failStarts(int count, std::string error);
    // Every live stream's owner hears that the output changed.
    void changeConfiguration();
    // Sees every block rendered from now on, on the render executor.
    using Tap = std::function<void(const float* left, const float* right, int frames)>;
    void setTap(Tap tap);

    struct Shared;

private:
    const Clock& clock_;
    TimerFactory& timers_;
    ExecutorPtr renderExecutor_;
    double periodSeconds_;
    std::shared_ptr<Shared> shared_;
};

} // namespace tevorin::platform
