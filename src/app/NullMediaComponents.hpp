/*
 * Media components with nothing behind them: each keeps or counts what it receives so tests can
 * read it back through getters the interfaces lack, and reports each operation name to the
 * diagnostic log through UnavailableFeatureNote. Nothing is decoded, played or received from the
 * network.
 */
#pragma once
// Stand-ins for media components, for tests and benchmarks that only count what reaches them: a
// multicast receiver, players and a pipeline. Each accepts its calls, keeps the little state its
// callers observe, and notes in the diagnostic log, once per operation, that the feature is not
// available.
// Thread-safety: safe from any thread.
#include "audio/AudioPlayers.hpp"
#include "diag/DiagLog.hpp"
#include "multicast/MulticastReceiver.hpp"
#include "video/VideoPipeline.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace tevorin::app {

// Deduplicates log lines by operation name in a mutex-guarded set, per instance: two objects of
// the same class each log their first call.
class UnavailableFeatureNote {
public:
    explicit UnavailableFeatureNote(std::string component) : component_(std::move(component)) {}
    void note(const std::string& operation) {
        {
            std::lock_guard lock(mutex_);
            // insert returns false for a name already seen, so a second ingestFrame logs nothing;
            // the lock is released before logging so the diagnostic log is never called under
            // mutex_.
            if (!noted_.insert(operation).second) return;
        }
        // The line is the component name, a dot, the operation and a fixed suffix.
        diag::DiagLog::log(component_ + "." + operation + "：此版本未提供");
    }

private:
    std::string component_;
    std::mutex mutex_;
    std::set<std::string> noted_;
};

class NullVideoPipeline final : public video::VideoPipeline {
public:
    void startUnicast() override { note_.note("startUnicast"); }
    void startMulticast() override { note_.note("startMulticast"); }
    void stop() override {}
    // Counts every frame, not just the first; the bytes and timestamp are dropped.
    void ingestFrame(std::vector<std::uint8_t>, std::optional<std::uint64_t>) override {
        frames_.fetch_add(1);
        note_.note("ingestFrame");
    }
    // Not part of VideoPipeline: reachable only through the concrete type.
    std::uint64_t framesIngested() const { return frames_.load(); }

private:
    UnavailableFeatureNote note_{"StudentVideoPipeline"};
    std::atomic<std::uint64_t> frames_{0};
};

class NullRavivAvavPlayer final : public audio::RavivAvavPlayerControl {
public:
    void ensureStarted() override { note_.note("ensureStarted"); }
    void receive(std::vector<std::uint8_t>) override {
        packets_.fetch_add(1);
        note_.note("receive");
    }
    void stopSession() override {}
    // No clock value: nothing is played.
    std::optional<std::uint64_t> currentAudioClockUs() const override { return std::nullopt; }
    std::uint64_t packetsReceived() const { return packets_.load(); }

private:
    UnavailableFeatureNote note_{"RavivAvavPlayer"};
    std::atomic<std::uint64_t> packets_{0};
};

class NullBroadcastAudioPlayer final : public audio::BroadcastAudioPlayerControl {
public:
    void play(std::vector<std::uint8_t>, const net::AudioFormatInfo&) override { note_.note("play"); }
    void playAirPlay(const net::AirPlayAudioPacket&) override { note_.note("playAirPlay"); }
    void stop() override {}

private:
    UnavailableFeatureNote note_{"BroadcastAudioPlayer"};
};

class NullMulticastReceiver final : public multicast::MulticastReceiver {
public:
    // The given name is the component in each log line, so several receivers can be told apart.
    explicit NullMulticastReceiver(std::string name) : note_(std::move(name)) {}
    void startReceiver(std::uint16_t, std::function<void(std::vector<std::uint8_t>)>) override {
        // Marks running without receiving anything; the handler is not kept, so onData never runs.
        running_ = true;
        starts_.fetch_add(1);
        note_.note("startReceiver");
    }
    // These setters only keep values for tests to read back and log nothing.
    void setAllowedSource(std::optional<std::string> address) override { allowedSource_ = std::move(address); }
    void setRepairHandler(OnRepair onRepair) override { onRepair_ = std::move(onRepair); }
    void setMessageKey(std::optional<MessageKey> key) override { key_ = key; }
    // startCount is left unchanged, so a stop and restart reads 2.
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }
    int startCount() const { return starts_.load(); }
    const std::optional<std::string>& allowedSource() const { return allowedSource_; }
    const OnRepair& repairHandler() const { return onRepair_; }
    const std::optional<MessageKey>& messageKey() const { return key_; }

private:
    UnavailableFeatureNote note_;
    std::atomic<bool> running_{false};
    std::atomic<int> starts_{0};
    std::optional<std::string> allowedSource_;
    OnRepair onRepair_;
    std::optional<MessageKey> key_;
};

} // namespace tevorin::app
