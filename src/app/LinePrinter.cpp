/*
 * A producer-consumer queue: print() appends under the mutex and wakes the printing thread, which
 * swaps out the whole queue, writes it with the mutex released, and signals drained once the queue
 * is empty. The thread holds its own shared_ptr to Shared, so detaching it leaves no dangling
 * state.
 */
#include "app/LinePrinter.hpp"

#include <utility>

namespace tevorin::app {

LinePrinter::LinePrinter(std::ostream& out, std::size_t maxQueued)
    : shared_(std::make_shared<Shared>(out, maxQueued)), thread_([shared = shared_] { run(shared); }) {}

LinePrinter::~LinePrinter() {
    {
        std::unique_lock lock(shared_->mutex);
        shared_->stopping = true;
        shared_->wake.notify_one();
        // Returns once the queue is empty and no batch is mid-write, or after drainTimeout.
        shared_->drained.wait_for(lock, drainTimeout, [this] { return shared_->lines.empty() && !shared_->writing; });
    }
    // Stuck in a write: it owns its share of the state and ends with the process.
    thread_.detach();
}

void LinePrinter::print(std::string line) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->lines.size() >= shared_->maxQueued) {
        ++shared_->dropped;
        return;
    }
    shared_->lines.push_back(std::move(line));
    shared_->wake.notify_one();
}

void LinePrinter::run(const std::shared_ptr<Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return !shared->lines.empty() || shared->stopping; });
        // Only empty here when stopping is set; lines queued before the stop are still written
        // first.
        if (shared->lines.empty()) break;
        std::deque<std::string> batch;
        batch.swap(shared->lines);
        const std::size_t dropped = std::exchange(shared->dropped, 0);
        shared->writing = true;
        // Unlocked while writing, so print() never waits on the stream.
        lock.unlock();
        if (dropped > 0) shared->out << "[" << dropped << " lines not printed: output was not being read]\n";
        for (const auto& line : batch)
            shared->out << line << '\n';
        shared->out.flush();
        lock.lock();
        shared->writing = false;
        if (shared->lines.empty()) shared->drained.notify_all();
    }
    // Wakes a destructor still waiting after the loop ends.
    shared->drained.notify_all();
}

} // namespace tevorin::app
