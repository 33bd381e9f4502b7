/*
 * Opens one client link per target and keeps each link's ready and lost flags in a mutex-guarded
 * `Shared` block that the link callbacks reach through weak pointers, so the command thread can
 * wait on a condition variable until every link is ready or any is lost. The usual order is open,
 * waitReady, sendAll, then close or finish. The `closing` flag is set by whichever of close or
 * finish runs first, and later calls return at once. The free functions build relay report lines,
 * parse HOST:PORT operands and set up multicast senders with optional injected loss.
 */
#include "StudentLinks.hpp"

#include "LossModel.hpp"
#include "multicast/MulticastReceiver.hpp"
#include "platform_linux/LinuxNetworkInfo.hpp"
#include "platform_linux/LinuxProcessRunner.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <ostream>

namespace tevorin::teacher {

std::shared_ptr<StudentLinks> StudentLinks::open(TeacherContext& context, const std::vector<util::HostPort>& targets,
                                                 OnCommand onCommand) {
    // The constructor is private, so std::make_shared cannot reach it and the object is built with
    // new.
    auto links = std::shared_ptr<StudentLinks>(new StudentLinks());
    links->targets_ = targets;
    links->shared_ = std::make_shared<Shared>();
    // Both vectors are sized to the target count before any link starts, so a callback's captured
    // index is always in range.
    links->shared_->ready.assign(targets.size(), false);
    links->shared_->lost.assign(targets.size(), false);
    // Held once in a shared_ptr so every link's lambda calls the same function object.
    auto callback = std::make_shared<OnCommand>(std::move(onCommand));
    for (std::size_t index = 0; index < targets.size(); ++index) {
        auto link = net::PeerConnection::makeClient(
            context.linkDependencies(context.runtime.makeStrand("tevorin.teacher.link")), targets[index].host,
            targets[index].port);
        std::weak_ptr<Shared> weak = links->shared_;
        link->onStateChange.connect([weak, index](net::PeerConnection::State state) {
            auto shared = weak.lock();
            // Only the ready state is recorded, and the flag is never cleared afterwards.
            if (!shared || state != net::PeerConnection::State::ready) return;
            std::lock_guard lock(shared->mutex);
            shared->ready[index] = true;
            shared->changed.notify_all();
        });
        link->onConnectionLost.connect([weak, index] {
            auto shared = weak.lock();
            if (!shared) return;
            std::lock_guard lock(shared->mutex);
            // A loss that happens after `closing` is set is not recorded, but a loss recorded
            // earlier stays set.
            shared->lost[index] = shared->lost[index] || !shared->closing;
            shared->changed.notify_all();
        });
        link->onCommand.connect(
            [callback, index](const protocol::CommandMessage& message) { (*callback)(index, message); });
        links->links_.push_back(std::move(link));
    }
    // The greeting a teacher station opens with: a relay registers its upstream by it.
    const auto hello = protocol::CommandMessage::hello(context.auth, protocol::PeerNodeRole::teacher, context.senderID,
                                                       context.options.senderName);
    // The hello is the first message each link is given after it starts.
    for (auto& link : links->links_) {
        link->start();
        link->send(hello);
    }
    return links;
}

StudentLinks::~StudentLinks() {
    close();
}

// Returns early on the first loss rather than waiting out the timeout. The scan after the wait
// reports the lowest failing index. For example, with three targets where the second is lost, it
// returns false with `unreachable` set to the second target's "host:port". On a timeout where
// nothing is ready, it reports the first target.
bool StudentLinks::waitReady(double seconds, std::string& unreachable) {
    std::unique_lock lock(shared_->mutex);
    const auto allReady = [&] {
        for (std::size_t i = 0; i < links_.size(); ++i)
            if (!shared_->ready[i] || shared_->lost[i]) return false;
        return true;
    };
    const auto anyLost = [&] {
        for (std::size_t i = 0; i < links_.size(); ++i)
            if (shared_->lost[i]) return true;
        return false;
    };
    // The predicate is checked before blocking, so links that are already ready return
    // immediately.
    shared_->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return allReady() || anyLost(); });
    for (std::size_t i = 0; i < links_.size(); ++i) {
        if (!shared_->ready[i] || shared_->lost[i]) {
            unreachable = targets_[i].host + ":" + std::to_string(targets_[i].port);
            return false;
        }
    }
    return true;
}

void StudentLinks::sendAll(const protocol::CommandMessage& message) {
    for (auto& link : links_)
        link->send(message);
}

std::size_t StudentLinks::lostCount() const {
    std::lock_guard lock(shared_->mutex);
    std::size_t count = 0;
    for (const bool lost : shared_->lost)
        count += lost ? 1 : 0;
    return count;
}

void StudentLinks::close() {
    {
        std::lock_guard lock(shared_->mutex);
        // The destructor's close after a finish therefore does nothing, and no link is closed
        // twice by this object.
        if (shared_->closing) return;
        shared_->closing = true;
    }
    for (auto& link : links_)
        link->close();
}

void StudentLinks::finish(const protocol::CommandMessage& message, double seconds) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closing) return;
        shared_->closing = true;
    }
    for (auto& link : links_)
        link->sendAndClose(message, 0.1);
    std::unique_lock lock(shared_->mutex);
    // Stops when every link reports the closed state or `seconds` elapse. Either way it returns
    // without saying which happened.
    shared_->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        for (const auto& link : links_)
            if (!link->isClosedState()) return false;
        return true;
    });
}

void SharedOutput::print(const boost::json::object& line) {
    std::lock_guard lock(mutex_);
    // Writing under the lock keeps lines from different threads whole. std::endl flushes each
    // line.
    if (out_ != nullptr) *out_ << boost::json::serialize(line) << std::endl;
}

void SharedOutput::close() {
    std::lock_guard lock(mutex_);
    out_ = nullptr;
}

std::optional<boost::json::object> relayReportLine(const protocol::CommandMessage& message) {
    const auto type = message.type();
    if (type != protocol::CommandType::relayTelemetry && type != protocol::CommandType::relayRegister) {
        return std::nullopt;
    }
    boost::json::object line;
    line["from"] = message.senderName();
    line["id"] = message.senderID();
    // The payload as the JSON it should be; anything else as the text it is.
    boost::system::error_code error;
    // Parsing with an error code means malformed text does not throw. A payload that parses but is
    // not an object, such as an array, also takes the text branch.
    auto payload = boost::json::parse(message.payload().value_or(""), error);
    if (!error && payload.is_object()) {
        line[protocol::wireName(type)] = std::move(payload);
    } else {
        line[protocol::wireName(type)] = message.payload().value_or("");
    }
    return line;
}

std::optional<std::vector<util::HostPort>> allTargets(const TeacherOptions& options, std::string_view command,
                                                      std::ostream& err) {
    // At least one operand is required.
    if (options.operands.empty()) {
        err << "tevorin-teacher: " << command << " needs HOST:PORT\n";
        return std::nullopt;
    }
    std::vector<util::HostPort> targets;
    for (const auto& operand : options.operands) {
        auto endpoint = util::parseHostPort(operand);
        // The first bad operand ends parsing, and no partial list is returned.
        if (!endpoint) {
            err << "tevorin-teacher: not a HOST:PORT: " << operand << "\n";
            return std::nullopt;
        }
        targets.push_back(std::move(*endpoint));
    }
    return targets;
}

std::string multicastGroupOf(const TeacherOptions& options) {
    return options.multicastGroup.value_or(multicast::kDefaultMulticastGroup);
}

std::shared_ptr<multicast::MulticastTransport> makeMulticastSender(TeacherContext& context, std::uint16_t port,
                                                                   std::uint32_t seedOffset) {
    const auto& options = context.options;
    multicast::MulticastTransport::DatagramGate gate;
    // With the default of zero percent, the gate stays empty.
    if (options.lossPercent > 0) {
        // Runs on the sender's serial queue only, so the model needs no lock.
        auto loss =
            std::make_shared<LossModel>(options.lossPercent / 100.0, options.lossBurst, options.seed + seedOffset);
        // The gate returns true to keep a datagram and false to drop it.
        gate = [loss](util::ByteView) { return !loss->drop(); };
    }
    auto network = std::make_shared<platform::linux_impl::LinuxNetworkInfo>(
        std::make_shared<platform::linux_impl::LinuxProcessRunner>());
    auto sender = multicast::MulticastTransport::create(
        {nullptr, network, context.runtime.makeStrand("tevorin.multicast.send"), {}, std::move(gate)});
    // The percentage becomes a fraction, so 25 gives 0.25.
    sender->setParity(options.fec, options.parityPercent / 100.0);
    sender->startSender(port, multicastGroupOf(options), options.interfaceIP);
    return sender;
}

} // namespace tevorin::teacher
