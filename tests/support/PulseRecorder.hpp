#pragma once
// Records what a PulseAudio device plays (a sink's monitor) with parec, and moves streams with pactl,
// against a PrivatePulseServer.
#include "support/ChildProcess.hpp"
#include "support/PrivatePulseServer.hpp"
#include "support/TempDir.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tevorin::test_support {

constexpr int recordRate = 48000;

// Records from construction until finish(): 48 kHz stereo float frames, interleaved.
class PulseRecorder {
public:
    static constexpr const char* binary = "/usr/bin/parec";

    PulseRecorder(const PrivatePulseServer& server, const std::string& device)
        : process_(std::make_unique<ChildProcess>(
              std::vector<std::string>{binary, "--device=" + device, "--format=float32le",
                                       "--rate=" + std::to_string(recordRate), "--channels=2", "--latency-msec=10",
                                       "--raw", dir_.file("recording.raw")},
              server.clientEnv())) {}

    std::vector<float> finish() {
        if (process_) {
            process_->signal(SIGTERM);
            process_->waitForExit(std::chrono::seconds(5));
            process_.reset();
        }
        std::ifstream in(dir_.file("recording.raw"), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> samples(bytes.size() / sizeof(float));
        if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

    // Records for `duration` of real time: what a listener at the device heard meanwhile.
    static std::vector<float> record(const PrivatePulseServer& server, const std::string& device,
                                     std::chrono::milliseconds duration) {
        PulseRecorder recorder(server, device);
        std::this_thread::sleep_for(duration);
        return recorder.finish();
    }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
};

// One channel of interleaved stereo frames.
inline std::vector<float> channelOf(const std::vector<float>& interleaved, int channel) {
    std::vector<float> out;
    out.reserve(interleaved.size() / 2);
    for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size(); i += 2)
        out.push_back(interleaved[i]);
    return out;
}

struct SinkInput {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
};

// The server's playback streams (sink inputs) and the sink each plays to.
inline std::vector<SinkInput> listSinkInputs(const PrivatePulseServer& server) {
    std::vector<SinkInput> inputs;
    std::istringstream lines(server.pactlRun({"list", "short", "sink-inputs"}).second);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        SinkInput input;
        if (fields >> input.index >> input.sink) inputs.push_back(input);
    }
    return inputs;
}

inline std::optional<std::uint32_t> sinkIndex(const PrivatePulseServer& server, const std::string& name) {
    std::istringstream lines(server.pactlRun({"list", "short", "sinks"}).second);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::uint32_t index = 0;
        std::string sinkName;
        if (fields >> index >> sinkName && sinkName == name) return index;
    }
    return std::nullopt;
}

// As a user moving a program's sound in a mixer does.
inline bool moveSinkInput(const PrivatePulseServer& server, std::uint32_t input, const std::string& sink) {
    return server.pactlRun({"move-sink-input", std::to_string(input), sink}).first == 0;
}

} // namespace tevorin::test_support
