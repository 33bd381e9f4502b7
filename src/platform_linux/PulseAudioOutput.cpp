/*
 * Plays stereo float audio through a PulseAudio server. PulseAudioOutput hands out
 * PulseAudioStream objects, and each one owns a Connection: a threaded main loop plus a context
 * connected without autospawn. start opens that connection, then, under the loop lock, creates and
 * connects a playback stream and waits for it to become ready. After that, the server calls
 * onWrite on the loop thread, which pulls planar frames from the owner's render callback and
 * interleaves them into server memory. Sink moves, sink format changes, failures and latency
 * readings come back through callbacks that report to the owner; makeSystemAudioOutput probes the
 * default server once and falls back to NullAudioOutput.
 */
#include "platform_linux/PulseAudioOutput.hpp"

#include "diag/DiagLog.hpp"
#include "platform/NullAudioOutput.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tevorin::platform::linux_impl {

namespace {

constexpr std::uint8_t channelCount = 2;
// One frame is two 4-byte floats, so 8 bytes.
constexpr std::size_t frameBytes = channelCount * sizeof(float);
// The most frames one render call fills; a bigger write request is filled in several.
constexpr std::size_t blockFrames = 4096;
// A local server answers in milliseconds; the probe at start-up should not hold the program up long.
constexpr double probeTimeoutSeconds = 1.0;
constexpr const char* applicationName = "Tevorin";

pa_usec_t toUsec(double seconds) {
    // The conversion truncates: 0.05 s gives 50 000 µs.
    return static_cast<pa_usec_t>(seconds * 1e6);
}

std::string describe(int error) {
    return std::string("PulseAudio: ") + pa_strerror(error);
}

std::string noAnswer(double seconds) {
    // Example: a 1.0 s timeout reads "no answer within 1000 ms".
    return "PulseAudio: no answer within " + std::to_string(static_cast<int>(seconds * 1000)) + " ms";
}

// One threaded main loop and one connected context. Thread-safety: open/close from one thread.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Closing here stops the loop thread before the members go away.
    ~Connection() { close(); }

    bool isOpen() const { return loop_ != nullptr; }
    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

    // Returns with the loop running and the context ready, or closed with the reason.
    bool open(const std::string& server, double timeoutSeconds, std::string& error) {
        // Any earlier loop and context are torn down first, so open can be called again on the
        // same object.
        close();
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) {
            error = "PulseAudio: cannot create a main loop";
            return false;
        }
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, applicationName);
        // Mixers (and the server's memory of where the user moved our sound) key on this.
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tevorin");
        context_ = pa_context_new_with_proplist(api(), applicationName, props);
        pa_proplist_free(props);
        if (context_ == nullptr) {
            error = "PulseAudio: cannot create a context";
            close();
            return false;
        }
        // This callback only signals the loop so that waitUntil re-checks the state; a stream
        // later swaps in its own callback, which forwards here.
        pa_context_set_state_callback(context_, &Connection::onState, this);
        // No autospawn: a server we started ourselves would play to nobody the user chose.
        if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
            0) {
            error = describe(pa_context_errno(context_));
            close();
            return false;
        }
        // The loop thread runs the connection from here on; the state changes it drives reach the
        // wait below.
        if (pa_threaded_mainloop_start(loop_) < 0) {
            error = "PulseAudio: cannot start the main loop";
            close();
            return false;
        }
        pa_threaded_mainloop_lock(loop_);
        // The wait ends at READY, or early on a failed or terminated state, so a refused
        // connection does not sit out the whole timeout.
        const bool answered = waitUntil(
            [this] {
                const auto state = pa_context_get_state(context_);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            },
            timeoutSeconds);
        const bool ready = pa_context_get_state(context_) == PA_CONTEXT_READY;
        // Answered but not ready means the context failed, so its errno gives the reason;
        // otherwise the deadline passed.
        if (!ready) error = answered ? describe(pa_context_errno(context_)) : noAnswer(timeoutSeconds);
        pa_threaded_mainloop_unlock(loop_);
        // close runs after the unlock because it takes the lock itself and then stops the loop.
        if (!ready) close();
        return ready;
    }

    // With the loop lock held: waits until `done` holds or the deadline passes; false at the deadline.
    template <typename Done> bool waitUntil(Done done, double timeoutSeconds) {
        // Deadline lives on this frame; the time event that points at it is freed before
        // returning, so onDeadline never sees a dead object.
        Deadline deadline{loop_, false};
        pa_time_event* event =
            pa_context_rttime_new(context_, pa_rtclock_now() + toUsec(timeoutSeconds), &onDeadline, &deadline);
        // pa_threaded_mainloop_wait drops the lock while it sleeps and retakes it, so both
        // conditions are checked again after every signal.
        while (!done() && !deadline.expired)
            pa_threaded_mainloop_wait(loop_);
        if (event != nullptr) api()->time_free(event);
        // Returns done() instead of !expired, so a condition met at the same moment as the
        // deadline still counts as success.
        return done();
    }

    void close() {
        // Does nothing when never opened or already closed, so the destructor and repeated stop
        // calls are harmless.
        if (loop_ == nullptr) return;
        if (context_ != nullptr) {
            pa_threaded_mainloop_lock(loop_);
            // The callbacks are cleared before disconnecting, so the teardown cannot reach
            // onContextState and report a loss.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
            pa_threaded_mainloop_unlock(loop_);
        }
        // Stops and joins the loop thread; no callback runs after this.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    // Wakes whoever waits in waitUntil; streams chain their own state handling to this.
    static void onState(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
    }

private:
    struct Deadline {
        pa_threaded_mainloop* loop;
        bool expired;
    };
    // Runs on the loop thread with the lock held: it marks the deadline and wakes the waiter.
    static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* deadline = static_cast<Deadline*>(userdata);
        deadline->expired = true;
        pa_threaded_mainloop_signal(deadline->loop, 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Everything but the atomics is touched only with the loop lock held (or with no loop running).
class PulseAudioStream final : public AudioOutputStream {
public:
    // The scratch planes are sized to blockFrames, the largest chunk fill is ever asked to render.
    PulseAudioStream(std::string server, AudioOutput::Format format, std::string name, AudioOutput::Callbacks callbacks)
        : server_(std::move(server)), format_(format), name_(std::move(name)), callbacks_(std::move(callbacks)),
          left_(blockFrames), right_(blockFrames) {}
    ~PulseAudioStream() override { stop(); }

    bool start(std::string& error) override {
        // A running stream is left as it is.
        if (running_.load()) return true;
        stop(); // what is left of a stream that failed
        if (!connection_.open(server_, PulseAudioOutput::connectTimeoutSeconds, error)) return false;
        // openStream touches the context and stream, which the loop thread also uses, so it runs
        // under the lock.
        pa_threaded_mainloop_lock(connection_.loop());
        const bool ready = openStream(error);
        pa_threaded_mainloop_unlock(connection_.loop());
        if (!ready) stop();
        return ready;
    }

    void stop() override {
        // running_ is cleared first, so notifyChange and lose report nothing during teardown.
        running_.store(false);
        if (!connection_.isOpen()) return;
        pa_threaded_mainloop_lock(connection_.loop());
        if (pollEvent_ != nullptr) {
            // The poll timer is freed first, so onPoll cannot re-arm against a stream that is
            // being removed.
            connection_.api()->time_free(pollEvent_);
            pollEvent_ = nullptr;
        }
        if (stream_ != nullptr) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
            // Only a stream still in a good state is disconnected; a failed or terminated one is
            // just unreferenced.
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        pa_threaded_mainloop_unlock(connection_.loop());
        // Joins the loop's thread: no render call runs after this.
        connection_.close();
        // The latency is reset after the loop thread is gone, so no late update overwrites the 0.
        latency_.store(0);
    }

    bool isRunning() const override { return running_.load(); }

    void setVolume(float volume) override {
        // Out-of-range values are clamped before storing: 1.5 is stored as 1.0 and -0.2 as 0.0.
        volume_.store(std::clamp(volume, 0.0f, 1.0f));
        if (!connection_.isOpen()) return; // applied at connect
        pa_threaded_mainloop_lock(connection_.loop());
        // Only a READY stream has a sink-input index the server knows.
        if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            const pa_cvolume cv = currentVolume();
            // The volume change is requested without waiting for, or checking, its result.
            if (auto* op = pa_context_set_sink_input_volume(connection_.context(), pa_stream_get_index(stream_), &cv,
                                                            nullptr, nullptr))
                pa_operation_unref(op);
        }
        pa_threaded_mainloop_unlock(connection_.loop());
    }

    double presentationLatencySeconds() const override { return latency_.load(); }

    void setTargetLatencySeconds(double seconds) override {
        // Rejects 0, negative values, NaN (which fails > 0) and infinity; the last valid target is
        // kept.
        if (!(seconds > 0) || !std::isfinite(seconds)) return;
        targetLatency_.store(seconds);
        if (!connection_.isOpen()) return; // asked for at connect
        pa_threaded_mainloop_lock(connection_.loop());
        if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            // The new attributes are built from the stream's own sample spec, so the target
            // converts to bytes at the real rate.
            const pa_buffer_attr attr = bufferAttr(*pa_stream_get_sample_spec(stream_));
            if (auto* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
        }
        pa_threaded_mainloop_unlock(connection_.loop());
    }

private:
    // Loop lock held.
    bool openStream(std::string& error) {
        pa_context* context = connection_.context();
        // Takes over the context's state callback; onContextState forwards to Connection::onState,
        // so waitUntil still wakes.
        pa_context_set_state_callback(context, &PulseAudioStream::onContextState, this);
        // The rate comes from the owner's format; the layout is always two native-endian float
        // channels in stereo order.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format_.sampleRate), channelCount};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        stream_ = pa_stream_new(context, name_.c_str(), &spec, &map);
        if (stream_ == nullptr) {
            error = describe(pa_context_errno(context));
            return false;
        }
        pa_stream_set_state_callback(stream_, &PulseAudioStream::onStreamState, this);
        pa_stream_set_write_callback(stream_, &PulseAudioStream::onWrite, this);
        pa_stream_set_moved_callback(stream_, &PulseAudioStream::onMoved, this);
        pa_stream_set_latency_update_callback(stream_, &PulseAudioStream::onLatencyUpdate, this);

        const pa_buffer_attr attr = bufferAttr(spec);
        // Not monotonic: a clock kept from running backwards sticks ahead after a stall (a sink that
        // was idle plays out what it rendered ahead first) and the latency reads 0 until it catches up.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                          PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_NOT_MONOTONIC);
        // The volume is always ours to set: the server's remembered volume of an earlier stream does not apply.
        const pa_cvolume volume = currentVolume();
        // A null device lets the server choose the sink.
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, &volume, nullptr) < 0) {
            error = describe(pa_context_errno(context));
            return false;
        }
        const bool answered = connection_.waitUntil(
            [this] {
                const auto state = pa_stream_get_state(stream_);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            },
            PulseAudioOutput::connectTimeoutSeconds);
        // As with the context: answered but not ready means the stream failed.
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            error = answered ? describe(pa_context_errno(context)) : noAnswer(PulseAudioOutput::connectTimeoutSeconds);
            return false;
        }

        // The sink index filters subscription events and sink-info answers to the sink actually
        // playing this stream.
        sinkIndex_ = pa_stream_get_device_index(stream_);
        // With no spec known, the first sink info only records the format and does not report a
        // change.
        haveSinkSpec_ = false;
        querySink();
        pa_context_set_subscribe_callback(context, &PulseAudioStream::onSubscription, this);
        // Only sink events are subscribed; onSubscription narrows them to this stream's sink.
        if (auto* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr))
            pa_operation_unref(op);
        // A periodic timer for latency readings; onPoll re-arms it every latencyPollSeconds until
        // stop frees it.
        pollEvent_ = pa_context_rttime_new(context, pa_rtclock_now() + toUsec(PulseAudioOutput::latencyPollSeconds),
                                           &PulseAudioStream::onPoll, this);
        requestTiming();
        // Set last, so notifyChange and lose ignore anything that happens during setup.
        running_.store(true);
        return true;
    }

    // Only the target length: the server picks the rest to suit it (and may grant more).
    pa_buffer_attr bufferAttr(const pa_sample_spec& spec) const {
        pa_buffer_attr attr;
        // (uint32_t)-1 tells the server to choose that field itself.
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
        // Example: a 0.05 s target at 48 000 Hz gives 2400 frames, which at 8 bytes each is 19 200
        // bytes.
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(toUsec(targetLatency_.load()), &spec));
        return attr;
    }

    pa_cvolume currentVolume() const {
        pa_cvolume cv;
        // The linear 0..1 volume is mapped to PulseAudio's software volume scale, with the same
        // value on both channels.
        pa_cvolume_set(&cv, channelCount, pa_sw_volume_from_linear(static_cast<double>(volume_.load())));
        return cv;
    }

    void requestTiming() {
        // Timing is only requested from a READY stream, because the poll timer can fire around a
        // state change.
        if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        if (auto* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) pa_operation_unref(op);
    }

    void querySink() {
        if (auto* op = pa_context_get_sink_info_by_index(connection_.context(), sinkIndex_,
                                                         &PulseAudioStream::onSinkInfo, this))
            pa_operation_unref(op);
    }

    void notifyChange() {
        // Events are reported only while the stream is running.
        if (running_.load() && callbacks_.onConfigurationChange) callbacks_.onConfigurationChange();
    }

    // The server went away or dropped the stream: one notice, then the stream is over.
    void lose() {
        // exchange makes the notice fire once, even when the context and the stream both report
        // failure.
        if (!running_.exchange(false)) return;
        if (callbacks_.onConfigurationChange) callbacks_.onConfigurationChange();
    }

    // The write request: the owner's planes, interleaved straight into the server's memory. Nothing
    // here allocates or locks; render takes what locks it needs.
    static void onWrite(pa_stream* stream, std::size_t bytes, void* userdata) {
        auto* self = static_cast<PulseAudioStream*>(userdata);
        // Keeps going until less than one frame's worth of bytes remains; a partial frame is never
        // written.
        while (bytes >= frameBytes) {
            // At most one block is requested, so frames can never exceed the scratch planes.
            std::size_t granted = std::min(bytes, blockFrames * frameBytes);
            void* data = nullptr;
            // begin_write lends server-side memory, and granted may come back smaller than asked.
            if (pa_stream_begin_write(stream, &data, &granted) < 0 || data == nullptr) return;
            // Example: a request of 40 000 bytes is filled as 4096 frames (32 768 bytes), then 904
            // frames for the remaining 7232 bytes.
            const std::size_t frames = std::min({granted, bytes, blockFrames * frameBytes}) / frameBytes;
            if (frames == 0) {
                // A grant smaller than one frame gives 0 frames; the write is cancelled to hand
                // the buffer back.
                pa_stream_cancel_write(stream);
                return;
            }
            self->fill(static_cast<float*>(data), frames);
            // Exactly the whole frames just filled are committed; on failure the rest of this
            // request is left unwritten.
            if (pa_stream_write(stream, data, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            bytes -= frames * frameBytes;
        }
    }

    void fill(float* interleaved, std::size_t frames) {
        float* left = left_.data();
        float* right = right_.data();
        if (callbacks_.render) {
            // render fills the planar buffers with frames ≤ blockFrames, on the loop thread with
            // the lock held.
            callbacks_.render(left, right, static_cast<int>(frames));
        } else {
            // With no render callback, silence is written so the stream keeps being fed.
            std::fill_n(left, frames, 0.0f);
            std::fill_n(right, frames, 0.0f);
        }
        for (std::size_t i = 0; i < frames; ++i) {
            interleaved[2 * i] = left[i];
            interleaved[2 * i + 1] = right[i];
        }
    }

    static void onContextState(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseAudioStream*>(userdata);
        // Forwards to Connection first so waitUntil keeps working, then reports a loss on failure.
        Connection::onState(context, &self->connection_);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->lose();
    }

    static void onStreamState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseAudioStream*>(userdata);
        // Wakes the wait in openStream on every state change.
        pa_threaded_mainloop_signal(self->connection_.loop(), 0);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->lose();
    }

    static void onMoved(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseAudioStream*>(userdata);
        // After a move the stream plays to another sink: the index is updated and the known format
        // is cleared, so the new sink's first info only records its format, and the move itself is
        // reported once.
        self->sinkIndex_ = pa_stream_get_device_index(stream);
        self->haveSinkSpec_ = false;
        self->querySink();
        self->notifyChange();
    }

    static void onSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
        auto* self = static_cast<PulseAudioStream*>(userdata);
        // Only change events for sinks pass; new and remove events, and events for other
        // facilities, are ignored.
        const bool sinkChanged = (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK &&
                                 (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE;
        // Volume and idle/running changes arrive here too; the sink info tells whether the format moved.
        if (sinkChanged && index == self->sinkIndex_) self->querySink();
    }

    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseAudioStream*>(userdata);
        // eol != 0 marks the end of the answer; answers about a sink from before a move no longer
        // match sinkIndex_ and are dropped.
        if (eol != 0 || info == nullptr || info->index != self->sinkIndex_) return;
        const bool same = self->haveSinkSpec_ && pa_sample_spec_equal(&self->sinkSpec_, &info->sample_spec) != 0 &&
                          pa_channel_map_equal(&self->sinkMap_, &info->channel_map) != 0;
        const bool known = self->haveSinkSpec_;
        self->sinkSpec_ = info->sample_spec;
        self->sinkMap_ = info->channel_map;
        self->haveSinkSpec_ = true;
        // Example: a sink switching from 44 100 Hz to 48 000 Hz reports a change; the first answer
        // after connect or move only records the format.
        if (known && !same) self->notifyChange();
    }

    static void onLatencyUpdate(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseAudioStream*>(userdata);
        pa_usec_t usec = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream, &usec, &negative) < 0) return; // no timing data yet
        // A negative latency is read as 0.
        const double seconds = negative != 0 ? 0.0 : static_cast<double>(usec) / 1e6;
        self->latency_.store(seconds);
        // onLatency runs on the loop thread with the lock held, right after latency_ is updated.
        if (self->callbacks_.onLatency) self->callbacks_.onLatency(seconds);
    }

    // The server's own timing updates thin out to seconds apart; the owner wants fresh readings.
    static void onPoll(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* userdata) {
        auto* self = static_cast<PulseAudioStream*>(userdata);
        // Asks for fresh timing; the answer arrives through onLatencyUpdate.
        self->requestTiming();
        // Re-arms the same event rather than creating a new one, so stop has a single event to
        // free.
        pa_context_rttime_restart(self->connection_.context(), event,
                                  pa_rtclock_now() + toUsec(PulseAudioOutput::latencyPollSeconds));
    }

    const std::string server_;
    const AudioOutput::Format format_;
    const std::string name_;
    const AudioOutput::Callbacks callbacks_;
    Connection connection_;
    pa_stream* stream_ = nullptr;
    pa_time_event* pollEvent_ = nullptr;
    std::uint32_t sinkIndex_ = PA_INVALID_INDEX;
    bool haveSinkSpec_ = false;
    pa_sample_spec sinkSpec_{};
    pa_channel_map sinkMap_{};
    // Render scratch, allocated once: the write path allocates nothing.
    std::vector<float> left_;
    std::vector<float> right_;
    // The atomics are read and written from any thread without the loop lock.
    std::atomic<bool> running_{false};
    std::atomic<float> volume_{1.0f};
    std::atomic<double> latency_{0.0};
    // Starts from PulseAudioOutput::targetLatencySeconds until setTargetLatencySeconds changes it.
    std::atomic<double> targetLatency_{PulseAudioOutput::targetLatencySeconds};
};

} // namespace

PulseAudioOutput::PulseAudioOutput(std::string server) : server_(std::move(server)) {}

std::unique_ptr<AudioOutputStream> PulseAudioOutput::makeStream(const Format& format, const std::string& name,
                                                                Callbacks callbacks) {
    // Nothing connects here; each stream opens its own connection when it starts.
    return std::make_unique<PulseAudioStream>(server_, format, name, std::move(callbacks));
}

bool PulseAudioOutput::serverAnswers(const std::string& server, double timeoutSeconds, std::string& error) {
    // A throwaway connection: the destructor closes it as soon as the answer is known.
    Connection connection;
    return connection.open(server, timeoutSeconds, error);
}

std::shared_ptr<AudioOutput> makeSystemAudioOutput(const Clock& clock, TimerFactory& timers,
                                                   ExecutorPtr renderExecutor) {
    std::string error;
    // An empty server name means the default server, probed with a short 1 s limit.
    if (PulseAudioOutput::serverAnswers({}, probeTimeoutSeconds, error)) return std::make_shared<PulseAudioOutput>();
    diag::DiagLog::log("找不到音訊伺服器：音訊照常接收與計時，但不播放（" + error + "）");
    // When no server answers, NullAudioOutput is built from the caller's clock, timers and render
    // executor instead.
    return std::make_shared<NullAudioOutput>(clock, timers, std::move(renderExecutor));
}

} // namespace tevorin::platform::linux_impl
