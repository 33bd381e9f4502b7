#pragma once
// logind's PrepareForShutdown(true) on the system bus: the machine is about to power off or
// restart. Only the bus name owner of org.freedesktop.login1 counts. The match rule names logind,
// which the bus resolves to its owner, but the bus also delivers signals sent straight to us
// whatever our rules say, so every signal's sender is checked against the owner, which is tracked
// through the bus's own NameOwnerChanged.
// Thread-safety: start() and the destructor from one thread at a time; the connection lives on a
// thread of its own (sd-bus objects are not thread-safe) and the callback is posted to the executor.
#include "platform/Executor.hpp"
#include "platform/ShutdownWatcher.hpp"
#include "util/FileIO.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

struct sd_bus;

namespace tevorin::platform::linux_impl {

class LogindShutdownWatcher final : public ShutdownWatcher {
public:
    // Connecting and subscribing wait at most this long for the bus.
    static constexpr std::chrono::seconds kSetupTimeout{5};
    // Messages handled between two looks at the stop request, so a flood cannot delay stopping.
    static constexpr int kMessagesPerTurn = 64;

    // `busAddress` empty: the system bus. The callback is posted as a copy, so one already queued
    // may still run after the watcher is gone.
    LogindShutdownWatcher(ExecutorPtr executor, std::function<void()> onPrepareForShutdown,
                          std::string busAddress = {});
    // Stops the bus thread and waits for it.
    ~LogindShutdownWatcher() override;
    LogindShutdownWatcher(const LogindShutdownWatcher&) = delete;
    LogindShutdownWatcher& operator=(const LogindShutdownWatcher&) = delete;

    // Connects, subscribes and starts the bus thread; false (and nothing running) when the bus
    // cannot be reached. Blocks for the bus's answers: call it on a worker strand. Once only.
    bool start() override;

private:
    // The sd-bus callbacks; they run on the bus thread.
    struct Handlers;
    void serve();

    ExecutorPtr executor_;
    std::function<void()> onPrepareForShutdown_;
    std::string busAddress_;
    sd_bus* bus_ = nullptr;
    util::UniqueFd wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // The unique name owning org.freedesktop.login1; empty while nobody does. Bus thread only
    // once it runs.
    std::string logindOwner_;
};

} // namespace tevorin::platform::linux_impl
