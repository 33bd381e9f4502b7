/*
 * Watches the system bus, or a given address, on a dedicated thread and posts a callback to an
 * executor when logind sends PrepareForShutdown(true). start opens the connection, subscribes to
 * the bus driver's NameOwnerChanged for logind and to the signal itself, asks for logind's current
 * owner, and only then launches serve, which owns every later sd-bus call. The two handlers share
 * logindOwner_: onNameOwnerChanged keeps it current, and onPrepareForShutdown accepts a signal
 * only from that sender. The destructor wakes serve through an eventfd, joins it, and only then
 * closes the bus.
 */
#include "platform_linux/LogindShutdownWatcher.hpp"

#include "diag/DiagLog.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tevorin::platform::linux_impl {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kBusDriverName = "org.freedesktop.DBus";
constexpr const char* kOwnerChangesRule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                          "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                          "arg0='org.freedesktop.login1'";

// Milliseconds until sd-bus's next deadline (absolute, CLOCK_MONOTONIC); -1 for none.
int pollTimeout(sd_bus* bus) {
    // sd-bus reports the deadline as absolute CLOCK_MONOTONIC microseconds, so it is compared
    // against the same clock read here.
    std::uint64_t deadline = 0;
    // UINT64_MAX means sd-bus has nothing pending; -1 makes poll wait until the socket or the
    // eventfd wakes it.
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto nowMicros =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (deadline <= nowMicros) return 0;
    // The wait is rounded up so poll never wakes early: 2500 µs ahead gives (2500+999)/1000 = 3
    // ms. It is capped at 60 000 ms.
    return static_cast<int>(std::min<std::uint64_t>((deadline - nowMicros + 999) / 1000, 60'000));
}

} // namespace

struct LogindShutdownWatcher::Handlers {
    static int onPrepareForShutdown(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error);
};

LogindShutdownWatcher::LogindShutdownWatcher(ExecutorPtr executor, std::function<void()> onPrepareForShutdown,
                                             std::string busAddress)
    : executor_(std::move(executor)), onPrepareForShutdown_(std::move(onPrepareForShutdown)),
      busAddress_(std::move(busAddress)) {}

LogindShutdownWatcher::~LogindShutdownWatcher() {
    if (thread_.joinable()) {
        // stopping_ is set before the wake-up so that serve sees it whichever way it is woken.
        stopping_ = true;
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    // Nothing of ours waits to be sent that matters, and a stuck bus must not hold the destructor.
    if (bus_ != nullptr) sd_bus_close_unref(bus_);
}

bool LogindShutdownWatcher::start() {
    // A bus from an earlier successful start makes any further call fail.
    if (bus_ != nullptr) return false;
    // A non-blocking, close-on-exec eventfd whose only job is to wake serve.
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0) return false;
    sd_bus* bus = nullptr;
    int r = 0;
    if (busAddress_.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, busAddress_.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    // bus_ is stored before the remaining steps so that the failure path below closes it,
    // whichever step failed.
    bus_ = bus;
    // kSetupTimeout (5 s, passed as 5 000 000 µs) bounds every method call on this bus, including
    // GetNameOwner below.
    if (r >= 0) r = sd_bus_set_method_call_timeout(bus, std::chrono::microseconds(kSetupTimeout).count());
    // The owner's changes are subscribed before the owner is asked, so none falls in between.
    if (r >= 0) r = sd_bus_add_match(bus, nullptr, kOwnerChangesRule, &Handlers::onNameOwnerChanged, this);
    if (r >= 0)
        r = sd_bus_match_signal(bus, nullptr, kLogindName, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForShutdown", &Handlers::onPrepareForShutdown, this);
    if (r >= 0) {
        sd_bus_error error{nullptr, nullptr, 0};
        sd_bus_message* reply = nullptr;
        r = sd_bus_call_method(bus, kBusDriverName, "/org/freedesktop/DBus", kBusDriverName, "GetNameOwner", &error,
                               &reply, "s", kLogindName);
        const char* owner = nullptr;
        // The owner is copied into a std::string before the reply is unreferenced, because the
        // pointer points into the message.
        if (r >= 0 && sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr) logindOwner_ = owner;
        // No logind yet is no failure: its arrival comes as an owner change.
        if (r < 0 && sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner")) r = 0;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    if (r < 0) {
        if (bus_ != nullptr) sd_bus_close_unref(bus_);
        bus_ = nullptr;
        return false;
    }
    // The thread starts only after setup, so bus_ is never used by two threads at once.
    thread_ = std::thread([this] { serve(); });
    return true;
}

void LogindShutdownWatcher::serve() {
    for (;;) {
        int r = 0;
        // sd_bus_process returns >0 when it did work, 0 when idle and <0 on error. If the loop
        // stops with r > 0, the budget ran out and more may be queued.
        for (int handled = 0; handled < kMessagesPerTurn && (r = sd_bus_process(bus_, nullptr)) > 0; ++handled) {
        }
        if (stopping_) return;
        if (r < 0) {
            diag::DiagLog::log(std::string("logind 關機通知中斷：") + util::errnoText(-r));
            return;
        }
        const int events = sd_bus_get_events(bus_);
        if (events < 0) return;
        // More may be queued after a full turn: look at the stop request, then go on at once.
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events), 0}, {wake_.get(), POLLIN, 0}};
        // A timeout of 0 after a full turn makes poll only sample the eventfd before processing
        // resumes; EINTR simply starts another turn.
        if (::poll(fds, 2, r > 0 ? 0 : pollTimeout(bus_)) < 0 && errno != EINTR) return;
        // Any event on the eventfd ends the thread; only the destructor writes to it.
        if (fds[1].revents != 0) return;
    }
}

int LogindShutdownWatcher::Handlers::onPrepareForShutdown(sd_bus_message* message, void* self, sd_bus_error*) {
    auto& watcher = *static_cast<LogindShutdownWatcher*>(self);
    const char* sender = sd_bus_message_get_sender(message);
    // Until an owner is known, every PrepareForShutdown is ignored, including one sent by the real
    // logind.
    if (sender == nullptr || watcher.logindOwner_.empty() || watcher.logindOwner_ != sender) return 0;
    int active = 0;
    // Only a readable true argument triggers the callback; false or an unreadable body is dropped.
    if (sd_bus_message_read(message, "b", &active) < 0 || !active) return 0;
    // The callback runs on the executor, never on the bus thread.
    watcher.executor_->post(watcher.onPrepareForShutdown_);
    return 0;
}

int LogindShutdownWatcher::Handlers::onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error*) {
    auto& watcher = *static_cast<LogindShutdownWatcher*>(self);
    // Only the bus itself reports owners; the same signal sent by a client is a forgery.
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr || std::strcmp(sender, kBusDriverName) != 0) return 0;
    const char* name = nullptr;
    const char* previousOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &previousOwner, &newOwner) < 0 || name == nullptr ||
        std::strcmp(name, kLogindName) != 0)
        return 0;
    // An empty new owner means logind left the bus; storing "" then blocks all shutdown signals
    // until a new owner appears.
    watcher.logindOwner_ = newOwner != nullptr ? newOwner : "";
    return 0;
}

} // namespace tevorin::platform::linux_impl
