/*
 * Runs a multicast probe. It opens links to every target, tells them to start, sends paced probe
 * packets to the probe port for a set time, then waits briefly for each student's report and tells
 * them to stop. Reports arrive on link callbacks, which print them as JSON lines through a
 * SharedOutput and stamp lastReport in a ProbeState reached by weak pointer, while the main thread
 * waits on its condition variable. A summary line with the sender's counts ends the output, and
 * the exit code is 3 if any link was lost.
 */
#include "StudentLinks.hpp"
#include "TeacherContext.hpp"

#include "multicast/MulticastProbeStats.hpp"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

namespace tevorin::teacher {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Reports as they arrive; shared with link callbacks that may outlive the command.
struct ProbeState {
    std::mutex mutex;
    std::condition_variable changed;
    // Time of each target's latest probe report, by link index; time_point{} until its first one.
    std::vector<SteadyClock::time_point> lastReport;
};

// "packets,mbps,loss" as numbers; the raw text stays in the line whatever it holds.
boost::json::object reportLine(const protocol::CommandMessage& message) {
    boost::json::object line;
    line["student"] = message.senderName();
    line["id"] = message.senderID();
    const std::string payload = message.payload().value_or("");
    line["payload"] = payload;
    long long packets = 0;
    double mbps = 0;
    double loss = 0;
    // Numbers are added only when all three fields parse; otherwise the line carries just the raw
    // payload.
    if (std::sscanf(payload.c_str(), "%lld,%lf,%lf", &packets, &mbps, &loss) == 3) {
        line["packets"] = packets;
        line["mbps"] = mbps;
        line["lossPercent"] = loss;
    }
    return line;
}

} // namespace

int runProbe(TeacherContext& context, std::ostream& out, std::ostream& err) {
    const auto& options = context.options;
    auto targets = allTargets(options, "probe", err);
    if (!targets) return 2;
    auto state = std::make_shared<ProbeState>();
    auto printer = std::make_shared<SharedOutput>(out);
    state->lastReport.assign(targets->size(), SteadyClock::time_point{});
    std::weak_ptr<ProbeState> weak = state;
    auto links = StudentLinks::open(context, *targets,
                                    [weak, printer](std::size_t index, const protocol::CommandMessage& message) {
                                        // A message that relayReportLine turns into a line is
                                        // printed whether or not the state still exists, since the
                                        // printer is held strongly.
                                        if (auto line = relayReportLine(message)) printer->print(*line);
                                        auto st = weak.lock();
                                        if (!st || message.type() != protocol::CommandType::multicastProbeReport)
                                            return;
                                        printer->print(reportLine(message));
                                        std::lock_guard lock(st->mutex);
                                        st->lastReport[index] = SteadyClock::now();
                                        st->changed.notify_all();
                                    });
    std::string unreachable;
    // Exit 3, naming the targets that did not become ready within the timeout.
    if (!links->waitReady(options.timeoutSeconds, unreachable)) {
        err << "tevorin-teacher: could not reach " << unreachable << "\n";
        return 3;
    }
    auto sender = makeMulticastSender(context, multicast::kProbePort, 0);
    links->sendAll(protocol::CommandMessage(context.auth, protocol::CommandType::multicastProbeStart, context.senderID,
                                            options.senderName));
    // The students join the group when the command reaches them: give them that moment, so the
    // first probes count.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The duration comes from discoverSeconds when one was given, otherwise 10 s.
    const double duration = options.durationGiven ? options.discoverSeconds : 10.0;
    const auto interval = std::chrono::duration<double>(1.0 / options.probeRate);
    const auto started = SteadyClock::now();
    const auto& clock = platform::SystemClock::instance();
    std::uint32_t seq = 0;
    for (;; ++seq) {
        // Each due time is measured from the start rather than from the last send, so late
        // wake-ups do not accumulate drift; at 100 per second, packet 250 is due 2.5 s in.
        const auto due =
            started + std::chrono::duration_cast<SteadyClock::duration>(interval * static_cast<double>(seq));
        // The loop ends at the first packet due at or after the duration, so seq ends as the
        // number sent: 10 s at 100 per second gives 1000.
        if (std::chrono::duration<double>(due - started).count() >= duration) break;
        std::this_thread::sleep_until(due);
        // Stops early once every link is lost, before sending that packet, so seq still counts
        // only packets sent.
        if (links->lostCount() == links->size()) break;
        sender->send(multicast::MulticastProbeStats::makeProbePacket(
            seq, 1, static_cast<int>(multicast::MulticastProbeStats::defaultPayloadSize), clock));
    }
    const auto ended = SteadyClock::now();
    // Reports come every 5 s: wait for each student's first one after the burst, so its tail counts.
    {
        std::unique_lock lock(state->mutex);
        // Waits up to 6 s, one second past the report period, until every target's last report is
        // later than the end of the burst. A target that never reports keeps it waiting until the
        // timeout.
        state->changed.wait_for(lock, std::chrono::seconds(6), [&] {
            for (const auto at : state->lastReport)
                if (at < ended) return false;
            return true;
        });
    }
    const bool lost = links->lostCount() > 0;
    const auto stats = sender->senderStats();
    sender->stop();
    links->finish(protocol::CommandMessage(context.auth, protocol::CommandType::multicastProbeStop, context.senderID,
                                           options.senderName),
                  options.timeoutSeconds);
    boost::json::object summary;
    summary["probePackets"] = seq;
    summary["datagramsSent"] = stats.datagramsSent;
    // The sender's gated count is what is reported as dropped.
    summary["datagramsDropped"] = stats.datagramsGated;
    summary["refused"] = stats.messagesRefused;
    summary["seconds"] = std::chrono::duration<double>(ended - started).count();
    summary["multicastGroup"] = multicastGroupOf(options);
    printer->print(summary);
    printer->close(); // late reports have nowhere to go
    // Exit 3 if any link was lost during the run, even though the summary was printed.
    return lost ? 3 : 0;
}

} // namespace tevorin::teacher
