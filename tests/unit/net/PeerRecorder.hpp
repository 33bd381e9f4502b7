/*
 * Collects everything a PeerConnection reports: each signal appends to its own vector under one
 * mutex and notifies a condition variable. wire attaches lambdas that hold the recorder by
 * shared_ptr. Tests on other threads block in waitFor until a predicate over the recorder holds or
 * the deadline passes.
 */
#pragma once
// Everything a PeerConnection reports, recorded for tests, with deadline waits for tests whose
// events arrive on other threads.
#include "net/PeerConnection.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tevorin::net::testing {

// Used as the default limit for waitFor and for PeerLoopbackTest::await.
constexpr auto kDeadline = std::chrono::seconds(15);

// Everything one connection reported. Shared with the callbacks, so it outlives late deliveries.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PeerConnection::State> states;
    std::vector<protocol::CommandMessage> commands;
    std::vector<util::Bytes> frames, fzt2, ravivAvav;
    std::vector<MultiDisplayStreamPacket> displays;
    std::vector<std::pair<util::Bytes, AudioFormatInfo>> audio;
    std::vector<AirPlayAudioPacket> airPlay;
    std::vector<std::string> errors;
    int losses = 0;

    // The predicate receives the recorder and runs with the mutex held; the result is false if the
    // limit passes first.
    template <class Predicate> bool waitFor(Predicate predicate, std::chrono::milliseconds limit = kDeadline) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return predicate(*this); });
    }
    // Takes no lock, so it is meant for a waitFor predicate, where the mutex is already held, or
    // for when no other thread records.
    bool hasState(PeerConnection::State state) {
        return std::find(states.begin(), states.end(), state) != states.end();
    }

    // The member pointer picks the vector; notification happens after the lock is released, so
    // woken waiters do not block on it.
    template <class Member, class Value> void record(Member member, Value value) {
        {
            std::lock_guard lock(mutex);
            (this->*member).push_back(std::move(value));
        }
        changed.notify_all();
    }

    static void wire(const std::shared_ptr<Recorder>& r, PeerConnection& c, bool withFZT2 = true) {
        c.onStateChange.connect([r](PeerConnection::State s) { r->record(&Recorder::states, s); });
        c.onCommand.connect([r](const protocol::CommandMessage& m) { r->record(&Recorder::commands, m); });
        c.onFrame.connect([r](util::Bytes b) { r->record(&Recorder::frames, std::move(b)); });
        // When withFZT2 is false, onFZT2 gets no listener from the recorder.
        if (withFZT2) c.onFZT2.connect([r](util::Bytes b) { r->record(&Recorder::fzt2, std::move(b)); });
        c.onRavivAvav.connect([r](util::Bytes b) { r->record(&Recorder::ravivAvav, std::move(b)); });
        c.onMultiDisplayFrame.connect(
            [r](MultiDisplayStreamPacket p) { r->record(&Recorder::displays, std::move(p)); });
        c.onAudio.connect([r](util::Bytes pcm, AudioFormatInfo f) {
            r->record(&Recorder::audio, std::make_pair(std::move(pcm), f));
        });
        c.onAirPlayAudio.connect([r](AirPlayAudioPacket p) { r->record(&Recorder::airPlay, std::move(p)); });
        c.onError.connect([r](const std::string& e) { r->record(&Recorder::errors, e); });
        // losses is a counter, not a vector, so it is incremented here rather than through record.
        c.onConnectionLost.connect([r] {
            {
                std::lock_guard lock(r->mutex);
                ++r->losses;
            }
            r->changed.notify_all();
        });
    }
};

} // namespace tevorin::net::testing
