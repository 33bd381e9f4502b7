/*
 * Sends one command of a named kind to a single HOST:PORT, or with --all to every non-teacher peer
 * that discovery finds, and then waits for the results. Each target gets its own client link, and
 * the link's callbacks record progress in an Exchange inside a shared SendState. They reach it
 * through a weak pointer and a mutex, and signal a condition variable. Kinds that expect an answer
 * finish when that answer arrives or the link drops; lock and unlock finish once every reported
 * student state shows the goal. Other kinds are sent as the final message and finish when the link
 * closes. After the wait, each target is checked and the exit status is the worst code seen: 1 for
 * a timeout, 3 for an unreachable or lost link, 4 for an unmet lock goal, and 2 for usage errors.
 */
#include "TeacherContext.hpp"

#include "util/HostPort.hpp"

#include "protocol/LockStatePayload.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>

namespace tevorin::teacher {

namespace {

using protocol::CommandType;

// The answer that completes a request; none for kinds the student does not answer.
std::optional<CommandType> expectedAnswer(CommandType type) {
    // Lock and unlock share one answer kind; whether that answer is enough is decided by
    // lockGoalReached, not by its arrival.
    switch (type) {
    case CommandType::ping:
        return CommandType::pong;
    case CommandType::hello:
        return CommandType::helloAck;
    case CommandType::deleteAllFiles:
        return CommandType::wipeResult;
    case CommandType::lock:
    case CommandType::unlock:
        return CommandType::lockState;
    default:
        return std::nullopt;
    }
}

// One link's progress, guarded by the shared mutex.
struct Exchange {
    // Set only while runSend builds the links, then moved out before they are closed.
    std::shared_ptr<net::PeerConnection> link;
    // Set by the state callback when the link reaches ready; used only to tell "never reached"
    // from "did not finish" for kinds with no answer.
    bool ready = false;
    bool answered = false;
    bool lost = false;
    // The newest lock state of each student behind the link (one, or a relay's group).
    std::map<std::string, protocol::LockStatePayload> lockStates;
};

// Whether a lock state shows what `type` asked for: a lock fully in force, or no lock.
bool lockGoalReached(CommandType type, const protocol::LockStatePayload& state) {
    // Locking needs the full in-force check, whereas unlocking only needs the locked flag to be
    // clear.
    return type == CommandType::lock ? state.isFullyInForce() : !state.locked;
}

// The same for every student heard so far behind one link.
bool lockGoalReached(CommandType type, const std::map<std::string, protocol::LockStatePayload>& states) {
    // An empty map counts as not reached, so a lock command is not complete until at least one
    // state has arrived. If a later state from any student misses the goal, the result turns false
    // again.
    return !states.empty() && std::all_of(states.begin(), states.end(),
                                          [type](const auto& entry) { return lockGoalReached(type, entry.second); });
}

// Shared with the link callbacks, which may still run on the runtime after the command returns.
struct SendState {
    std::mutex mutex;
    std::condition_variable changed;
    // Sized once before any link starts and never resized, so the index i captured by each
    // callback stays valid.
    std::vector<Exchange> exchanges;
};

} // namespace

int runSend(TeacherContext& context, std::ostream& out, std::ostream& err) {
    const auto& options = context.options;
    const auto& operands = options.operands;
    std::vector<util::HostPort> targets;
    std::size_t kindIndex = 0;
    // Without --all, operands are HOST:PORT KIND [PAYLOAD]; with --all, they are KIND [PAYLOAD],
    // and kindIndex marks where KIND sits.
    if (!options.all) {
        if (operands.size() < 2) {
            err << "tevorin-teacher: send needs HOST:PORT KIND [PAYLOAD]\n";
            return 2;
        }
        auto endpoint = util::parseHostPort(operands[0]);
        if (!endpoint) {
            err << "tevorin-teacher: not a HOST:PORT: " << operands[0] << "\n";
            return 2;
        }
        targets.push_back(*endpoint);
        kindIndex = 1;
    } else if (operands.empty()) {
        err << "tevorin-teacher: send --all needs KIND [PAYLOAD]\n";
        return 2;
    }
    // This allows at most KIND plus one payload after any endpoint; for example, "--all ping extra
    // more" has three operands, more than 0 + 2.
    if (operands.size() > kindIndex + 2) {
        err << "tevorin-teacher: too many operands for send\n";
        return 2;
    }
    const auto type = protocol::commandTypeFromWireName(operands[kindIndex]);
    if (!type) {
        err << "tevorin-teacher: unknown message kind " << operands[kindIndex] << "\n";
        return 2;
    }
    std::optional<std::string> payload;
    if (operands.size() == kindIndex + 2) payload = operands[kindIndex + 1];

    if (options.all) {
        // Discovery results are filtered by role, so other teacher stations are never targeted.
        for (const auto& peer : discoverPeers(context, options.discoverSeconds, nullptr)) {
            if (peer.role == protocol::PeerNodeRole::teacher) continue;
            targets.push_back(peer.endpoint);
        }
        if (targets.empty()) {
            err << "tevorin-teacher: no students found\n";
            return 1;
        }
    }

    const auto answer = expectedAnswer(*type);
    auto state = std::make_shared<SendState>();
    state->exchanges.resize(targets.size());
    std::ostream* output = &out;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto link = net::PeerConnection::makeClient(
            context.linkDependencies(context.runtime.makeStrand("tevorin.teacher.command")), targets[i].host,
            targets[i].port);
        // The callbacks hold only a weak pointer, so if they fire after runSend has returned and
        // released the state, the lock fails and they do nothing.
        std::weak_ptr<SendState> weak = state;
        link->onStateChange.connect([weak, i](net::PeerConnection::State s) {
            auto st = weak.lock();
            if (!st || s != net::PeerConnection::State::ready) return;
            std::lock_guard lock(st->mutex);
            st->exchanges[i].ready = true;
        });
        // Every incoming message is printed under the mutex, so lines from different links do not
        // interleave on the output.
        link->onCommand.connect([weak, i, answer, output, type = *type](const protocol::CommandMessage& message) {
            auto st = weak.lock();
            if (!st) return;
            auto json = message.encoded();
            std::lock_guard lock(st->mutex);
            if (json) *output << *json << std::endl;
            auto& exchange = st->exchanges[i];
            if (message.type() == CommandType::lockState) {
                // Printed on a line of its own; the answer is complete once it shows what was asked.
                auto lockState = protocol::LockStatePayload::decode(message.payload().value_or(""));
                // A lock state that fails to decode is still printed in raw form above, but it
                // changes nothing and wakes no waiter.
                if (!lockState) return;
                boost::json::object line{{"lockState", lockState->toJSON()}, {"senderID", message.senderID()}};
                *output << boost::json::serialize(line) << std::endl;
                // States are keyed by sender, so a relay's group yields one entry per student, and
                // a repeat from the same student replaces its older state.
                exchange.lockStates[message.senderID()] = *lockState;
                exchange.answered = lockGoalReached(type, exchange.lockStates);
            } else if (answer && message.type() == *answer) {
                // For ordinary kinds, the first matching answer completes the exchange; later
                // messages do not clear it.
                exchange.answered = true;
            }
            st->changed.notify_all();
        });
        link->onConnectionLost.connect([weak, i] {
            auto st = weak.lock();
            if (!st) return;
            std::lock_guard lock(st->mutex);
            st->exchanges[i].lost = true;
            st->changed.notify_all();
        });
        // All three callbacks are connected before start is called below, so no state change or
        // message can arrive unobserved.
        state->exchanges[i].link = link;
    }
    auto& exchanges = state->exchanges;
    for (auto& exchange : exchanges) {
        exchange.link->start();
        // A teacher station greets before it locks: students tell their lock state only to those that did.
        if (options.greet || answer == CommandType::lockState) {
            exchange.link->send(protocol::CommandMessage::hello(context.auth, protocol::PeerNodeRole::teacher,
                                                                context.senderID, options.senderName));
        }
        protocol::CommandMessage message(context.auth, *type, context.senderID, options.senderName, payload);
        if (answer) {
            exchange.link->send(message);
        } else {
            // Nothing comes back: send it as the last message and let the link close behind it.
            exchange.link->sendAndClose(message, 0.1);
        }
    }

    std::unique_lock lock(state->mutex);
    const auto finished = [&] {
        for (const auto& e : exchanges) {
            // An answered kind is done on either an answer or a loss; an unanswered kind is done
            // only on a loss.
            if (answer ? !(e.answered || e.lost) : !e.lost) return false;
        }
        return true;
    };
    // The predicate is rechecked on each notify, so the wait ends early once every exchange is
    // done, or else after timeoutSeconds.
    state->changed.wait_for(lock, std::chrono::duration<double>(options.timeoutSeconds), finished);
    int status = 0;
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const auto& e = exchanges[i];
        const std::string where = util::toText(targets[i]);
        // A lock or unlock that heard some states but not all at goal lists each student still
        // short of it, then exits with 4 even if the link was lost.
        if (answer == CommandType::lockState && !e.answered && !e.lockStates.empty()) {
            for (const auto& [sender, lockState] : e.lockStates) {
                if (lockGoalReached(*type, lockState)) continue;
                err << "tevorin-teacher: " << sender << " at " << where
                    << (*type == CommandType::lock ? " is not fully locked" : " is still locked")
                    << (lockState.reason.empty() ? "" : " (" + lockState.reason + ")") << "\n";
            }
            status = std::max(status, 4);
        } else if (answer && !e.answered) {
            err << "tevorin-teacher: no " << protocol::wireName(*answer) << " from " << where
                << (e.lost ? " (link lost)" : " (timed out)") << "\n";
            // A lost link outranks a plain timeout, so two targets failing with 1 and 3 give an
            // exit status of 3.
            status = std::max(status, e.lost ? 3 : 1);
        } else if (!answer && !e.ready) {
            err << "tevorin-teacher: could not reach " << where << "\n";
            status = std::max(status, 3);
        } else if (!answer && !e.lost) {
            err << "tevorin-teacher: link to " << where << " did not finish in time\n";
            status = std::max(status, 1);
        }
    }
    // Links are taken out under the lock but closed after it is released, since callbacks such as
    // the connection-lost handler take that same mutex.
    std::vector<std::shared_ptr<net::PeerConnection>> links;
    for (auto& e : exchanges)
        links.push_back(std::move(e.link));
    lock.unlock();
    for (auto& link : links)
        link->close();
    return status;
}

} // namespace tevorin::teacher
