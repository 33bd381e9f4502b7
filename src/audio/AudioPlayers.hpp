#pragma once
// The two audio players as the command listener drives them.
// Thread-safety: receive/play from any media thread; the rest on the main thread.
#include "net/AirPlayAudioPacket.hpp"
#include "net/AudioFormatInfo.hpp"
#include "util/Signal.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tevorin::audio {

class RavivAvavPlayerControl {
public:
    virtual ~RavivAvavPlayerControl() = default;
    virtual void ensureStarted() = 0;
    virtual void receive(std::vector<std::uint8_t> packetData) = 0;
    virtual void stopSession() = 0;
    // The sender-time position being heard now, in microseconds; none while not playing.
    virtual std::optional<std::uint64_t> currentAudioClockUs() const = 0;

    // active, peak level, packets received
    util::Signal<bool, float, std::uint64_t> onTelemetry;
};

class BroadcastAudioPlayerControl {
public:
    virtual ~BroadcastAudioPlayerControl() = default;
    virtual void play(std::vector<std::uint8_t> pcm, const net::AudioFormatInfo& format) = 0;
    virtual void playAirPlay(const net::AirPlayAudioPacket& packet) = 0;
    virtual void stop() = 0;
};

} // namespace tevorin::audio
