#pragma once
// The sound output the players play through: one stream of stereo float frames that the output
// pulls from its owner on its own thread, with the volume, the latency and a notice when the output
// changes under it (another device, another format, a restarted sound server).
// Thread-safety: start/stop/setVolume from one serial queue (never the main thread: start waits for
// the sound server); isRunning and presentationLatencySeconds from any thread.
#include <functional>
#include <memory>
#include <string>

namespace tevorin::platform {

class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;
    // Connects and starts pulling; false with a description when the output cannot run.
    virtual bool start(std::string& error) = 0;
    // Idempotent; no render call runs once it returns.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // The gain of the whole stream, 0…1 (the mixer's output volume).
    virtual void setVolume(float volume) = 0;
    // Seconds from a frame being pulled until it is heard; 0 while unknown.
    virtual double presentationLatencySeconds() const = 0;
    // The buffer to ask the output for, in seconds: used at the next start and, while running, asked
    // for at once. The output may grant more (presentationLatencySeconds says what it did).
    virtual void setTargetLatencySeconds(double seconds) = 0;
};

class AudioOutput {
public:
    struct Format {
        int sampleRate = 48000;
        int channels = 2; // frames reach the render callback as two planes either way
    };
    struct Callbacks {
        // The output's thread: fill exactly `frames` frames of both planes. It must neither block nor
        // allocate; it runs only between start() and stop().
        std::function<void(float* left, float* right, int frames)> render;
        // Any thread but the render call: the stream moved to another device, the device's format
        // changed, or the sound server went away. The owner stops and rebuilds the stream.
        std::function<void()> onConfigurationChange;
        // Any thread but the render call: a new reading of presentationLatencySeconds().
        std::function<void(double seconds)> onLatency;
    };

    virtual ~AudioOutput() = default;
    // A stopped stream on the default output device; `name` is what mixers show.
    virtual std::unique_ptr<AudioOutputStream> makeStream(const Format& format, const std::string& name,
                                                          Callbacks callbacks) = 0;
};

} // namespace tevorin::platform
