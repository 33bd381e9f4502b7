#pragma once
// Sound through a PulseAudio server (or PipeWire's pulse server): each stream has a connection and a
// threaded main loop of its own, so a rebuilt stream connects afresh to a restarted server and a
// failing connection never takes another stream with it.
// The callbacks run on that stream's PulseAudio thread with its loop lock held: an owner posts to its
// own queue before it stops, starts or destroys the stream (the loop cannot be stopped from inside).
// Thread-safety: as AudioOutput says; makeStream from any thread.
#include "platform/AudioOutput.hpp"
#include "platform/Clock.hpp"
#include "platform/Timer.hpp"

#include <memory>
#include <string>

namespace tevorin::platform::linux_impl {

class PulseAudioOutput final : public AudioOutput {
public:
    // How long start() waits for the server to answer and the stream to become ready.
    static constexpr double connectTimeoutSeconds = 3.0;
    // The buffer asked of the server until the owner asks for another; the server treats it as a hint
    // and reports what it granted as latency.
    static constexpr double targetLatencySeconds = 0.02;
    // Latency readings are asked for at least this often while a stream runs.
    static constexpr double latencyPollSeconds = 0.1;

    // `server` as PULSE_SERVER spells it; empty = PULSE_SERVER or the user's default server.
    explicit PulseAudioOutput(std::string server = {});

    std::unique_ptr<AudioOutputStream> makeStream(const Format& format, const std::string& name,
                                                  Callbacks callbacks) override;

    // Whether a server answers within `timeoutSeconds`; otherwise false with the reason. Blocks.
    static bool serverAnswers(const std::string& server, double timeoutSeconds, std::string& error);

private:
    std::string server_;
};

// PulseAudio when a server answers now, otherwise an output that plays nowhere, said once in the
// diagnostic log. Blocks for at most a second or so while it asks: call it off the main thread's loop.
std::shared_ptr<AudioOutput> makeSystemAudioOutput(const Clock& clock, TimerFactory& timers,
                                                   ExecutorPtr renderExecutor);

} // namespace tevorin::platform::linux_impl
