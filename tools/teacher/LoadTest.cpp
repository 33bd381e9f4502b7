/*
 * Opens a number of client links to one target and runs a ping loop on each. When a link becomes
 * ready it sends ping 0; each pong whose payload matches the current sequence number records the
 * round trip and sends the next, until the per-link count is reached. The links' callbacks reach a
 * shared LoadState through weak pointers, under its mutex, and bump finished once per link when it
 * completes or is lost. runLoad waits on the condition variable for all links or the timeout, then
 * reports round-trip percentiles as one JSON line.
 */
#include "TeacherContext.hpp"

#include "util/HostPort.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>

namespace tevorin::teacher {

namespace {

using Clock = std::chrono::steady_clock;

// One link's ping loop: a ping goes out only after the previous one was answered.
struct LoadLink {
    std::shared_ptr<net::PeerConnection> link;
    // Sequence number of the ping in flight; it is also that ping's payload and the count answered
    // so far.
    int next = 0;
    Clock::time_point sentAt;
    std::vector<double> roundTripsMs;
    // Set once, when all pings are answered, the link is lost or the run is over; finished counts
    // each link only once because of it.
    bool done = false;
};

struct LoadState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LoadLink> links;
    int pings = 0;
    int finished = 0;
};

// Takes the state lock itself and sends outside it.
void sendNextPing(LoadState& state, std::size_t index, TeacherContext& context) {
    std::shared_ptr<net::PeerConnection> link;
    std::string sequence;
    {
        std::lock_guard lock(state.mutex);
        auto& entry = state.links[index];
        // A finished link, or one whose pointer runLoad has already moved out for closing, sends
        // nothing.
        if (entry.done || !entry.link) return;
        link = entry.link;
        sequence = std::to_string(entry.next);
        entry.sentAt = Clock::now();
    }
    link->send(protocol::CommandMessage(context.auth, protocol::CommandType::ping, context.senderID,
                                        context.options.senderName, sequence));
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Nearest rank, rounded. With 10 values, p = 0.99 gives 9.41, so index 9 (the last); p = 0.5
    // gives 5.0, so index 5.
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
}

} // namespace

int runLoad(TeacherContext& context, std::ostream& out, std::ostream& err) {
    const auto& options = context.options;
    // Exit code 2 when the options do not name a single target.
    auto endpoint = singleTarget(options, "load", err);
    if (!endpoint) return 2;
    auto state = std::make_shared<LoadState>();
    state->pings = options.pings;
    state->links.resize(static_cast<std::size_t>(options.connections));
    for (std::size_t i = 0; i < state->links.size(); ++i) {
        auto link = net::PeerConnection::makeClient(
            context.linkDependencies(context.runtime.makeStrand("tevorin.teacher.load")), endpoint->host,
            endpoint->port);
        state->links[i].link = link;
        state->links[i].roundTripsMs.reserve(static_cast<std::size_t>(options.pings));
        // Callbacks hold only a weak pointer and the context's address. A callback that runs after
        // runLoad returned finds the state gone and returns before touching ctx.
        std::weak_ptr<LoadState> weak = state;
        TeacherContext* ctx = &context;
        link->onStateChange.connect([weak, i, ctx](net::PeerConnection::State s) {
            auto st = weak.lock();
            // Each transition to ready sends the current sequence, so a link that becomes ready
            // again resends the ping it was waiting on.
            if (!st || s != net::PeerConnection::State::ready) return;
            sendNextPing(*st, i, *ctx);
        });
        link->onCommand.connect([weak, i, ctx](const protocol::CommandMessage& message) {
            auto st = weak.lock();
            if (!st || message.type() != protocol::CommandType::pong) return;
            bool more = false;
            {
                std::lock_guard lock(st->mutex);
                auto& entry = st->links[i];
                // Pongs whose payload is not the current sequence, such as duplicates or stale
                // answers, are ignored.
                if (entry.done || message.payload() != std::to_string(entry.next)) return;
                entry.roundTripsMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - entry.sentAt).count());
                more = ++entry.next < st->pings;
                if (!more) {
                    entry.done = true;
                    ++st->finished;
                    st->changed.notify_all();
                }
            }
            if (more) sendNextPing(*st, i, *ctx);
        });
        // A lost link counts as finished with whatever round trips it had collected.
        link->onConnectionLost.connect([weak, i] {
            auto st = weak.lock();
            if (!st) return;
            std::lock_guard lock(st->mutex);
            auto& entry = st->links[i];
            if (entry.done) return;
            entry.done = true;
            ++st->finished;
            st->changed.notify_all();
        });
    }
    const auto started = Clock::now();
    for (auto& entry : state->links)
        entry.link->start();

    std::unique_lock lock(state->mutex);
    // 300 s when no timeout was given.
    const double timeout = options.timeoutGiven ? options.timeoutSeconds : 300.0;
    state->changed.wait_for(lock, std::chrono::duration<double>(timeout),
                            [&] { return state->finished == static_cast<int>(state->links.size()); });
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    std::vector<std::shared_ptr<net::PeerConnection>> links;
    for (auto& entry : state->links) {
        all.insert(all.end(), entry.roundTripsMs.begin(), entry.roundTripsMs.end());
        // Marking every entry done under the lock stops still-running callbacks from sending more
        // pings or counting again. The links are moved out so close runs without the lock held.
        entry.done = true;
        links.push_back(std::move(entry.link));
    }
    lock.unlock();
    for (auto& link : links)
        link->close();

    std::sort(all.begin(), all.end());
    const auto expected = static_cast<std::int64_t>(options.connections) * options.pings;
    boost::json::object report;
    report["connections"] = options.connections;
    report["pingsPerConnection"] = options.pings;
    report["sent"] = expected;
    report["answered"] = static_cast<std::int64_t>(all.size());
    report["seconds"] = seconds;
    report["p50Ms"] = percentile(all, 0.50);
    report["p99Ms"] = percentile(all, 0.99);
    report["maxMs"] = all.empty() ? 0.0 : all.back();
    report["tls"] = context.auth.isTLSEnabled();
    out << boost::json::serialize(report) << std::endl;
    // Exit 1 when any ping went unanswered, e.g. 4 connections of 100 pings with only 399 answers.
    return static_cast<std::int64_t>(all.size()) == expected ? 0 : 1;
}

} // namespace tevorin::teacher
