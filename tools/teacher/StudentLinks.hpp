#pragma once
// The teacher's links to a set of students, opened together and waited for together, and the
// multicast senders that go with them (group, interface and injected loss from the options).
// Thread-safety: call from the command's thread; link callbacks run on the runtime and only touch
// the shared state under its lock.
#include "TeacherContext.hpp"

#include "multicast/MulticastTransport.hpp"
#include "util/HostPort.hpp"

#include <boost/json/object.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tevorin::teacher {

class StudentLinks {
public:
    // Runs on a link's strand for every message a student sends; index is the target's position.
    using OnCommand = std::function<void(std::size_t index, const protocol::CommandMessage&)>;

    static std::shared_ptr<StudentLinks> open(TeacherContext& context, const std::vector<util::HostPort>& targets,
                                              OnCommand onCommand);
    ~StudentLinks();

    // True once every link is ready; otherwise `unreachable` names the first target that is not.
    bool waitReady(double seconds, std::string& unreachable);
    void sendAll(const protocol::CommandMessage& message);
    // Links that ended while the command still ran (not by our own close).
    std::size_t lostCount() const;
    // Marks the end of the run first, so the losses our close causes are not counted.
    void close();
    // Sends `message` as the last one on every link, then waits (at most `seconds`) until each
    // link has closed behind it.
    void finish(const protocol::CommandMessage& message, double seconds);

    std::size_t size() const { return links_.size(); }
    net::PeerConnection& link(std::size_t index) { return *links_[index]; }
    std::shared_ptr<net::PeerConnection> linkPtr(std::size_t index) { return links_[index]; }

private:
    StudentLinks() = default;

    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<bool> ready;
        std::vector<bool> lost;
        bool closing = false;
    };
    std::vector<util::HostPort> targets_;
    std::vector<std::shared_ptr<net::PeerConnection>> links_;
    std::shared_ptr<Shared> shared_;
};

// Standard output shared by the command's thread and the link callbacks: one JSON object per line,
// whole; after close() lines are dropped (the command has printed its last word).
class SharedOutput {
public:
    explicit SharedOutput(std::ostream& out) : out_(&out) {}
    void print(const boost::json::object& line);
    void close();

private:
    std::mutex mutex_;
    std::ostream* out_;
};

// The line a teacher prints for a relay's own messages ("relayRegister", "relayTelemetry"), or
// none for any other message.
std::optional<boost::json::object> relayReportLine(const protocol::CommandMessage& message);

// Every operand of `command` as HOST:PORT (at least one); a usage error is written to `err`.
std::optional<std::vector<util::HostPort>> allTargets(const TeacherOptions& options, std::string_view command,
                                                      std::ostream& err);

// A multicast sender on `port` for the options' group and interface. With --loss the datagrams of
// this sender are dropped at random from a generator seeded with --seed plus `seedOffset`.
std::shared_ptr<multicast::MulticastTransport> makeMulticastSender(TeacherContext& context, std::uint16_t port,
                                                                   std::uint32_t seedOffset);
// The group the options send to.
std::string multicastGroupOf(const TeacherOptions& options);

} // namespace tevorin::teacher
