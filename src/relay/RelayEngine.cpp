#include "relay/RelayEngine.hpp"

#include "diag/DiagLog.hpp"
#include "relay/RelayAssignPayload.hpp"
#include "relay/RelayMessages.hpp"
#include "relay/RelayRegisterPayload.hpp"
#include "util/HostPort.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>

namespace tevorin::relay {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;
using protocol::StreamTier;

namespace {

std::string trimmedLower(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    std::string out(text.substr(first, last - first + 1));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool isLoopbackHost(const std::optional<std::string>& host) {
    if (!host) return false;
    const auto text = trimmedLower(*host);
    return text == "127.0.0.1" || text == "localhost" || text == "::1" || text == "[::1]";
}

bool isLoopRejected(const CommandMessage& message) {
    return message.type() == CommandType::helloAck && message.payload() == CommandMessage::kLoopRejectedPayload;
}

std::string newUUIDText() {
    return boost::uuids::to_string(boost::uuids::random_generator()());
}

std::optional<std::string> nonEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The host a link's far end speaks from, without its port: a teacher that reconnects comes from
// the same one.
std::string hostOf(const RelayEngine::Link& link) {
    const auto address = link->remoteAddress();
    if (auto parsed = util::parseHostPort(address)) return util::normalizeHost(parsed->host);
    return util::normalizeHost(address);
}

template <class Map> auto findFor(Map& map, const RelayEngine::Link& link) {
    auto it = map.find(link.get());
    return it != map.end() && it->second.peer == link ? it : map.end();
}

} // namespace

std::shared_ptr<RelayEngine> RelayEngine::create(Dependencies dependencies) {
    return std::make_shared<RelayEngine>(PrivateTag{}, std::move(dependencies));
}

RelayEngine::RelayEngine(PrivateTag, Dependencies dependencies)
    : nodeID_(std::move(dependencies.nodeID)), nodeName_(std::move(dependencies.nodeName)),
      telemetryInterval_(std::max(dependencies.telemetryInterval, minimumTelemetryInterval)),
      controlQueue_(dependencies.controlQueue), linkDeps_([&] {
          auto deps = dependencies.link;
          deps.commandExecutor = dependencies.controlQueue;
          return deps;
      }()),
      timers_(dependencies.timers), clock_(dependencies.clock), openLink_(std::move(dependencies.openLink)) {}

RelayEngine::~RelayEngine() {
    if (telemetryTimer_) telemetryTimer_->cancel();
}

// ---- lifecycle ----

void RelayEngine::start() {
    std::unique_ptr<platform::Timer> oldTimer;
    std::uint64_t generation = 0;
    std::uint16_t port = 0;
    {
        Lock lock(stateLock_);
        generation = ++generation_;
        isRunning_ = true;
        oldTimer = std::move(telemetryTimer_);
        port = listenPort_;
    }
    if (oldTimer) oldTimer->cancel();
    auto timer = timers_.makeTimer(controlQueue_);
    timer->startRepeating(telemetryInterval_, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->emitTelemetryIfRunning(generation);
    });
    bool started = false;
    {
        Lock lock(stateLock_);
        if (isLive(generation)) {
            telemetryTimer_ = std::move(timer);
            started = true;
        }
    }
    if (!started) {
        timer->cancel();
        return;
    }
    log("RelayEngine 已啟動（中繼模式，監聽埠=" + std::to_string(port) + "）");
}

void RelayEngine::stop() {
    bool wasRunning = false;
    std::unique_ptr<platform::Timer> timer;
    std::vector<Link> links;
    {
        Lock lock(stateLock_);
        wasRunning = isRunning_;
        isRunning_ = false;
        ++generation_;
        isUpstreamStreaming_ = false;
        upstreamStreamMode_ = "unicast";
        timer = std::move(telemetryTimer_);
        if (upstreamPeer_) links.push_back(std::exchange(upstreamPeer_, nullptr));
        upstreamID_.reset();
        upstreamName_.reset();
        if (upstreamAudioPeer_) links.push_back(std::exchange(upstreamAudioPeer_, nullptr));
        for (auto& [key, entry] : pendingPeers_)
            links.push_back(entry.peer);
        for (auto& [key, entry] : downstreamPeers_)
            links.push_back(entry.peer);
        pendingPeers_.clear();
        downstreamPeers_.clear();
        clearUpstreamMediaState();
        defaultDownstreamTier_ = StreamTier::primary;
    }
    if (timer) timer->cancel();
    for (const auto& link : links)
        detachAndClose(link);
    if (!wasRunning) return;
    onTopologyChanged.emit(false, 0);
    log("RelayEngine 已停止中繼模式");
}

void RelayEngine::setListenPort(std::uint16_t port) {
    Lock lock(stateLock_);
    listenPort_ = port;
}

bool RelayEngine::isLive(std::uint64_t generation) const {
    return isRunning_ && generation_ == generation;
}

void RelayEngine::clearUpstreamMediaState() {
    keyframes_.clear();
    loggedFZT2Tiers_.clear();
}

// ---- links ----

RelayEngine::Link RelayEngine::makeOutbound(const std::string& host, std::uint16_t port) const {
    if (openLink_) return openLink_(host, port);
    return net::PeerConnection::makeClient(linkDeps_, host, port);
}

void RelayEngine::acceptConnection(boost::asio::ip::tcp::socket socket, net::TransportParameters parameters,
                                   std::unique_ptr<net::LinkAdmission::Ticket> admission) {
    acceptPeer(
        net::PeerConnection::makeServer(linkDeps_, std::move(socket), std::move(parameters), std::move(admission)));
}

void RelayEngine::acceptPeer(const Link& link) {
    if (!link) return;
    std::uint64_t generation = 0;
    {
        Lock lock(stateLock_);
        if (isRunning_) {
            generation = generation_;
            pendingPeers_[link.get()] = PendingPeerEntry{
                link, false, std::nullopt, std::nullopt, defaultDownstreamTier_, std::nullopt, std::nullopt};
        }
    }
    if (generation == 0) {
        link->close();
        return;
    }
    wireCallbacks(link, generation);
    startAndGreet(link);
}

void RelayEngine::connectDownstream(const std::string& host, std::uint16_t port,
                                    const std::optional<std::string>& peerID, const std::optional<std::string>& name,
                                    StreamTier tier) {
    if (peerID && !peerID->empty() && *peerID == nodeID_) {
        log("RelayEngine 拒絕環路自連（peerID=" + *peerID + "）");
        return;
    }
    Link link;
    std::uint64_t generation = 0;
    {
        Lock lock(stateLock_);
        if (!isRunning_) return;
        if (port != 0 && port == listenPort_ && isLoopbackHost(host)) {
            lock.unlock();
            log("RelayEngine 拒絕環路自連（本機監聽埠=" + std::to_string(port) + "）");
            return;
        }
        if (peerID && !peerID->empty()) {
            const bool known = std::any_of(downstreamPeers_.begin(), downstreamPeers_.end(),
                                           [&](const auto& item) { return item.second.id == *peerID; }) ||
                               std::any_of(pendingPeers_.begin(), pendingPeers_.end(),
                                           [&](const auto& item) { return item.second.expectedID == peerID; });
            if (known) return;
        }
        if (outboundDownstreamCount() >= maxOutboundDownstreamLinks) return;
        link = makeOutbound(host, port);
        if (!link) return;
        generation = generation_;
        pendingPeers_[link.get()] = PendingPeerEntry{link, true, peerID, name, tier, host, port};
    }
    wireCallbacks(link, generation);
    startAndGreet(link);
}

void RelayEngine::connectUpstream(const std::string& host, std::uint16_t port) {
    std::uint64_t generation = 0;
    Link link, old;
    std::optional<std::uint16_t> registeredPort;
    {
        Lock lock(stateLock_);
        if (listenPort_ != 0 && port == listenPort_ && isLoopbackHost(host)) {
            lock.unlock();
            log("RelayEngine 拒絕上行環路自連（" + host + ":" + std::to_string(port) + "）");
            return;
        }
        if (!isRunning_) return;
        link = makeOutbound(host, port);
        if (!link) return;
        generation = generation_;
        old = std::exchange(upstreamPeer_, link);
        upstreamID_.reset();
        upstreamName_.reset();
        if (listenPort_ != 0) registeredPort = listenPort_;
    }
    if (old && old != link) detachAndClose(old);
    wireCallbacks(link, generation);
    startAndGreet(link);
    const RelayRegisterPayload payload{PeerNodeRole::relay, nodeID_,      nodeName_,
                                       registeredPort,      std::nullopt, std::nullopt};
    link->send(relayRegisterMessage(linkDeps_.auth, payload, nodeID_, nodeName_));
    notifyTopologyChanged();
}

void RelayEngine::removeDownstream(const std::string& id) {
    std::vector<Link> closing;
    {
        Lock lock(stateLock_);
        for (auto it = downstreamPeers_.begin(); it != downstreamPeers_.end();) {
            if (it->second.id != id) {
                ++it;
                continue;
            }
            closing.push_back(it->second.peer);
            it = downstreamPeers_.erase(it);
        }
        for (auto it = pendingPeers_.begin(); it != pendingPeers_.end();) {
            if (it->second.expectedID != id) {
                ++it;
                continue;
            }
            closing.push_back(it->second.peer);
            it = pendingPeers_.erase(it);
        }
    }
    for (const auto& link : closing)
        link->close();
    if (!closing.empty()) notifyTopologyChanged();
}

void RelayEngine::wireCallbacks(const Link& link, std::uint64_t generation) {
    std::weak_ptr<RelayEngine> weak = weak_from_this();
    std::weak_ptr<net::PeerConnection> weakLink = link;
    // Each listener holds both ends weakly: a link that outlives the engine, or the reverse, does nothing.
    auto bind = [weak, weakLink, generation](auto method) {
        return [weak, weakLink, generation, method](auto&&... args) {
            auto self = weak.lock();
            auto peer = weakLink.lock();
            if (self && peer) ((*self).*method)(peer, std::forward<decltype(args)>(args)..., generation);
        };
    };
    link->onCommand.connect(bind(&RelayEngine::handleCommand));
    link->onFrame.connect(bind(&RelayEngine::handleUnicastFrame));
    link->onFZT2.connect(bind(&RelayEngine::handleTieredFrame));
    link->onRavivAvav.connect(bind(&RelayEngine::handleRavivAvav));
    link->onKeyframeNeeded.connect(bind(&RelayEngine::handleKeyframeNeeded));
    auto loss = link->onConnectionLost.connect(bind(&RelayEngine::handleConnectionLost));
    Lock lock(stateLock_);
    lossWatches_[link.get()] = loss;
}

void RelayEngine::startAndGreet(const Link& link) {
    link->start();
    link->send(CommandMessage::hello(linkDeps_.auth, PeerNodeRole::relay, nodeID_, nodeName_));
}

void RelayEngine::forgetLossWatch(const Link& link) {
    util::Connection loss;
    {
        Lock lock(stateLock_);
        auto it = lossWatches_.find(link.get());
        if (it == lossWatches_.end()) return;
        loss = it->second;
        lossWatches_.erase(it);
    }
    loss.disconnect();
}

// The engine dropped this link itself: no loss notice must come back for it.
void RelayEngine::detachAndClose(const Link& link) {
    forgetLossWatch(link);
    link->close();
}

// ---- commands and the greeting ----

void RelayEngine::handleCommand(const Link& link, const CommandMessage& message, std::uint64_t generation) {
    if (isLoopRejected(message)) {
        rejectAndCloseLoopPeer(link, "收到對方 loop-rejected 回應", generation);
        return;
    }
    switch (message.type()) {
    case CommandType::hello:
    case CommandType::relayRegister:
        handleGreeting(link, message, generation);
        return;
    case CommandType::helloAck:
        handleAcknowledgement(link, generation);
        return;
    default:
        break;
    }
    bool fromUpstream = false, fromDownstream = false;
    {
        Lock lock(stateLock_);
        if (!isLive(generation)) return;
        fromUpstream = upstreamPeer_ == link;
        fromDownstream = !fromUpstream && findFor(downstreamPeers_, link) != downstreamPeers_.end();
    }
    if (fromUpstream) handleUpstreamControl(message, generation);
    if (fromDownstream) handleDownstreamControl(link, message, generation);
}

void RelayEngine::handleAudioGreeting(const Link& link, const CommandMessage& message, std::uint64_t generation) {
    Link previous;
    {
        Lock lock(stateLock_);
        if (!isLive(generation)) return;
        // Only the registered teacher may open an audio link: anything arriving on it is played
        // and re-sent to every student. Its ID is no proof (every student hears it in
        // "streamStart"), so the link must also come from the teacher's own host.
        const bool fromTeacher = upstreamPeer_ && !upstreamPeer_->isClosedState() && upstreamID_ &&
                                 message.senderID() == *upstreamID_ && hostOf(link) == hostOf(upstreamPeer_);
        if (link == upstreamPeer_) return; // the control link is not also the audio link
        const bool isStudentLink =
            findFor(downstreamPeers_, link) != downstreamPeers_.end() ||
            (findFor(pendingPeers_, link) != pendingPeers_.end() && pendingPeers_[link.get()].isOutbound);
        if (!fromTeacher || isStudentLink) {
            lock.unlock();
            closeRefusedPeer(link, "RelayEngine 拒絕音訊通道（sender=" + message.senderName() + "）", false,
                             generation);
            return;
        }
        if (auto it = findFor(pendingPeers_, link); it != pendingPeers_.end()) pendingPeers_.erase(it);
        previous = std::exchange(upstreamAudioPeer_, link);
    }
    if (previous && previous != link) detachAndClose(previous);
    link->send(CommandMessage::helloAck(linkDeps_.auth, PeerNodeRole::relay, nodeID_, nodeName_));
}

void RelayEngine::handleGreeting(const Link& link, const CommandMessage& message, std::uint64_t generation) {
    const bool isHello = message.type() == CommandType::hello;
    if (isHello && message.payload() && trimmedLower(*message.payload()) == "audio") {
        handleAudioGreeting(link, message, generation);
        return;
    }
    std::optional<PeerNodeRole> role;
    if (auto registration = RelayRegisterPayload::decode(message.payload(), message.senderID(), message.senderName()))
        role = registration->role;
    else
        role = declaredRole(message);
    if (role == PeerNodeRole::relay) {
        rejectAndCloseLoopPeer(link, "節點角色=relay sender=" + message.senderName(), generation);
        return;
    }
    if (!message.senderID().empty() && message.senderID() == nodeID_) {
        const std::string roleText = role ? std::string(protocol::rawValue(*role)) : "self";
        rejectAndCloseLoopPeer(link, "節點角色=" + roleText + " sender=" + message.senderName(), generation);
        return;
    }

    Lock lock(stateLock_);
    if (!isLive(generation)) return;
    auto pending = findFor(pendingPeers_, link);
    auto downstream = findFor(downstreamPeers_, link);
    const bool hasPending = pending != pendingPeers_.end();
    const bool pendingOutbound = hasPending && pending->second.isOutbound;

    if (role == PeerNodeRole::teacher) {
        if (upstreamPeer_ == link) {
            if (!message.senderID().empty()) upstreamID_ = message.senderID();
            if (!message.senderName().empty()) upstreamName_ = message.senderName();
            lock.unlock();
            link->send(CommandMessage::helloAck(linkDeps_.auth, PeerNodeRole::relay, nodeID_, nodeName_));
            return;
        }
        // A registered student, or a link this node dialled to a student, never becomes the
        // teacher. While the upstream link lives (greeted, or dialled by this node and not greeted
        // yet) only the same teacher from the same host may replace it, as a reconnect does: the
        // teacher's ID alone is no proof, every student hears it in "streamStart".
        const bool liveUpstream = upstreamPeer_ && !upstreamPeer_->isClosedState();
        const bool reconnect =
            upstreamID_ && message.senderID() == *upstreamID_ && hostOf(link) == hostOf(upstreamPeer_);
        if (downstream != downstreamPeers_.end() || pendingOutbound || (liveUpstream && !reconnect)) {
            lock.unlock();
            closeRefusedPeer(link, "RelayEngine 拒絕教師宣告（sender=" + message.senderName() + "）", false,
                             generation);
            return;
        }
        if (hasPending) pendingPeers_.erase(pending);
        Link old = std::exchange(upstreamPeer_, link);
        upstreamID_ = nonEmpty(message.senderID());
        upstreamName_ = message.senderName().empty() ? std::string("Teacher") : message.senderName();
        const std::string name = *upstreamName_;
        lock.unlock();
        if (old && old != link) detachAndClose(old);
        link->send(CommandMessage::helloAck(linkDeps_.auth, PeerNodeRole::relay, nodeID_, nodeName_));
        log("RelayEngine 上游教師已註冊：" + name);
        notifyTopologyChanged();
        return;
    }

    if (!(role == PeerNodeRole::student || (!role && (pendingOutbound || isHello)))) return;
    if (link == upstreamPeer_) return; // the teacher's own link is never also a student
    if (downstream != downstreamPeers_.end()) {
        if (!message.senderName().empty()) downstream->second.name = message.senderName();
        lock.unlock();
        link->send(CommandMessage::helloAck(linkDeps_.auth, PeerNodeRole::relay, nodeID_, nodeName_));
        return;
    }
    DownstreamPeerEntry entry;
    entry.peer = link;
    entry.id = !message.senderID().empty()                ? message.senderID()
               : hasPending && pending->second.expectedID ? *pending->second.expectedID
                                                          : newUUIDText();
    entry.name = !message.senderName().empty()                ? message.senderName()
                 : hasPending && pending->second.expectedName ? *pending->second.expectedName
                                                              : std::string("Student");
    entry.tier = hasPending ? pending->second.tier : defaultDownstreamTier_;
    if (hasPending) {
        entry.isOutbound = pending->second.isOutbound;
        entry.host = pending->second.host;
        entry.port = pending->second.port;
        pendingPeers_.erase(pending);
    }
    const std::string name = entry.name;
    const Welcome welcome = registerDownstream(link, std::move(entry));
    lock.unlock();
    link->send(CommandMessage::helloAck(linkDeps_.auth, PeerNodeRole::relay, nodeID_, nodeName_));
    sendWelcome(link, welcome);
    log("RelayEngine 下游節點已註冊：" + name);
    notifyTopologyChanged();
}

void RelayEngine::handleAcknowledgement(const Link& link, std::uint64_t generation) {
    Lock lock(stateLock_);
    if (!isLive(generation)) return;
    auto pending = findFor(pendingPeers_, link);
    if (pending == pendingPeers_.end() || !pending->second.isOutbound) return;
    DownstreamPeerEntry entry;
    entry.peer = link;
    entry.id = pending->second.expectedID ? *pending->second.expectedID : newUUIDText();
    entry.name = pending->second.expectedName ? *pending->second.expectedName : std::string("Student");
    entry.tier = pending->second.tier;
    entry.isOutbound = true;
    entry.host = pending->second.host;
    entry.port = pending->second.port;
    pendingPeers_.erase(pending);
    const std::string name = entry.name;
    const Welcome welcome = registerDownstream(link, std::move(entry));
    lock.unlock();
    sendWelcome(link, welcome);
    log("RelayEngine 出站下游連線已就緒：" + name);
    notifyTopologyChanged();
}

RelayEngine::Welcome RelayEngine::registerDownstream(const Link& link, DownstreamPeerEntry entry) {
    Welcome welcome;
    entry.handshakeCompleted = true;
    entry.congestionCount = 0;
    if (auto cached = keyframes_.startingKeyframe(entry.tier)) {
        entry.needsIDR = false;
        entry.lastCachedIDRServedAt = clock_.mediaSeconds();
        ++counters_.cachedIDRsServed;
        welcome.keyframe = std::move(cached);
    } else {
        entry.needsIDR = true;
        entry.lastCachedIDRServedAt = 0;
    }
    if (isUpstreamStreaming_) welcome.streamMode = upstreamStreamMode_;
    downstreamPeers_[link.get()] = std::move(entry);
    return welcome;
}

void RelayEngine::sendWelcome(const Link& link, const Welcome& welcome) {
    if (welcome.streamMode)
        link->send(CommandMessage(linkDeps_.auth, CommandType::streamStart, nodeID_, nodeName_, *welcome.streamMode));
    if (welcome.keyframe) link->sendPrepackedFrame(welcome.keyframe, true, true);
}

void RelayEngine::rejectAndCloseLoopPeer(const Link& link, const std::string& reason, std::uint64_t generation) {
    closeRefusedPeer(link, "RelayEngine 拒絕環路連線（" + reason + "）", true, generation);
}

void RelayEngine::closeRefusedPeer(const Link& link, const std::string& logLine, bool loopRejected,
                                   std::uint64_t generation) {
    bool topologyChanged = false;
    {
        Lock lock(stateLock_);
        if (!isLive(generation)) {
            lock.unlock();
            link->close();
            return;
        }
        if (auto it = findFor(pendingPeers_, link); it != pendingPeers_.end()) pendingPeers_.erase(it);
        if (auto it = findFor(downstreamPeers_, link); it != downstreamPeers_.end()) {
            downstreamPeers_.erase(it);
            topologyChanged = true;
        }
        if (upstreamPeer_ == link) {
            upstreamPeer_.reset();
            upstreamID_.reset();
            upstreamName_.reset();
            topologyChanged = true;
        }
    }
    forgetLossWatch(link);
    if (loopRejected) {
        link->sendAndClose(CommandMessage::loopRejectedAck(linkDeps_.auth, nodeID_, nodeName_));
    } else {
        link->close();
    }
    log(logLine);
    if (topologyChanged) notifyTopologyChanged();
}

void RelayEngine::handleAssignCommand(const CommandMessage& message, std::uint64_t generation) {
    auto payload = CommandMessage::decodeJSONPayload<RelayAssignPayload>(message.payload());
    if (!payload) return;
    std::vector<Link> closing;
    std::vector<RelayDownstreamTarget> toConnect;
    {
        Lock lock(stateLock_);
        if (!isLive(generation)) return;
        relaySlot_ = payload->relaySlot;
        std::set<std::string> targetIDs;
        for (const auto& target : payload->targets)
            targetIDs.insert(target.peerID);
        if (payload->replaceExisting) {
            for (auto it = downstreamPeers_.begin(); it != downstreamPeers_.end();) {
                if (!it->second.isOutbound || targetIDs.contains(it->second.id)) {
                    ++it;
                    continue;
                }
                closing.push_back(it->second.peer);
                it = downstreamPeers_.erase(it);
            }
            for (auto it = pendingPeers_.begin(); it != pendingPeers_.end();) {
                const auto& entry = it->second;
                if (!entry.isOutbound || !entry.expectedID || targetIDs.contains(*entry.expectedID)) {
                    ++it;
                    continue;
                }
                closing.push_back(entry.peer);
                it = pendingPeers_.erase(it);
            }
        }
        for (const auto& target : payload->targets) {
            const bool known = std::any_of(downstreamPeers_.begin(), downstreamPeers_.end(),
                                           [&](const auto& item) { return item.second.id == target.peerID; }) ||
                               std::any_of(pendingPeers_.begin(), pendingPeers_.end(),
                                           [&](const auto& item) { return item.second.expectedID == target.peerID; });
            if (target.peerID != nodeID_ && !known && target.host && !target.host->empty() && target.port &&
                *target.port != 0)
                toConnect.push_back(target);
        }
    }
    for (const auto& link : closing)
        detachAndClose(link);
    for (const auto& target : toConnect)
        connectDownstream(*target.host, *target.port, target.peerID, target.peerName, StreamTier::primary);
    if (!closing.empty()) notifyTopologyChanged();
}

void RelayEngine::handleConnectionLost(const Link& link, std::uint64_t generation) {
    std::optional<std::string> line;
    bool topologyChanged = false;
    {
        Lock lock(stateLock_);
        if (auto it = lossWatches_.find(link.get()); it != lossWatches_.end()) lossWatches_.erase(it);
        if (!isLive(generation)) return;
        if (upstreamPeer_ == link) {
            const auto name = upstreamName_.value_or("教師端");
            upstreamPeer_.reset();
            upstreamID_.reset();
            upstreamName_.reset();
            isUpstreamStreaming_ = false;
            clearUpstreamMediaState();
            line = "RelayEngine 上游連線中斷（" + name + "）";
            topologyChanged = true;
        } else if (upstreamAudioPeer_ == link) {
            upstreamAudioPeer_.reset();
        } else if (auto pending = findFor(pendingPeers_, link); pending != pendingPeers_.end()) {
            pendingPeers_.erase(pending);
        } else if (auto downstream = findFor(downstreamPeers_, link); downstream != downstreamPeers_.end()) {
            line = "RelayEngine 下游節點離線（" + downstream->second.name + "）";
            downstreamPeers_.erase(downstream);
            topologyChanged = true;
        }
    }
    if (line) log(*line);
    if (topologyChanged) notifyTopologyChanged();
}

void RelayEngine::notifyTopologyChanged() {
    bool connected = false;
    int count = 0;
    {
        Lock lock(stateLock_);
        connected = upstreamPeer_ && !upstreamPeer_->isClosedState();
        count = completedDownstreamCount();
    }
    onTopologyChanged.emit(connected, count);
}

void RelayEngine::log(const std::string& line) {
    diag::DiagLog::log(line);
    onLog.emit(line);
}

int RelayEngine::completedDownstreamCount() const {
    return static_cast<int>(std::count_if(downstreamPeers_.begin(), downstreamPeers_.end(),
                                          [](const auto& item) { return item.second.handshakeCompleted; }));
}

std::size_t RelayEngine::outboundDownstreamCount() const {
    return static_cast<std::size_t>(
        std::count_if(pendingPeers_.begin(), pendingPeers_.end(), [](const auto& i) { return i.second.isOutbound; }) +
        std::count_if(downstreamPeers_.begin(), downstreamPeers_.end(),
                      [](const auto& i) { return i.second.isOutbound; }));
}

// ---- queries and telemetry ----

std::optional<std::string> RelayEngine::currentUpstreamName() const {
    Lock lock(stateLock_);
    return upstreamName_;
}

int RelayEngine::cachedIDRCount() const {
    Lock lock(stateLock_);
    return keyframes_.size();
}

StreamTier RelayEngine::currentDefaultTier() const {
    Lock lock(stateLock_);
    return defaultDownstreamTier_;
}

bool RelayEngine::isUpstreamPeer(const Link& link) const {
    Lock lock(stateLock_);
    return link && upstreamPeer_ == link;
}

std::optional<StreamTier> RelayEngine::downstreamTier(const std::string& id) const {
    Lock lock(stateLock_);
    for (const auto& [key, entry] : downstreamPeers_) {
        if (entry.id == id) return entry.tier;
    }
    return std::nullopt;
}

std::vector<DownstreamInfo> RelayEngine::downstreamSnapshot() const {
    std::vector<DownstreamInfo> out;
    {
        Lock lock(stateLock_);
        for (const auto& [key, entry] : downstreamPeers_) {
            if (entry.handshakeCompleted)
                out.push_back({entry.id, entry.name, !entry.peer->isClosedState(), entry.congestionCount});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

TelemetrySnapshot RelayEngine::snapshotTelemetry() const {
    Lock lock(stateLock_);
    return snapshotLocked();
}

TelemetrySnapshot RelayEngine::snapshotLocked() const {
    return TelemetrySnapshot{nodeID_,
                             nodeName_,
                             upstreamPeer_ && !upstreamPeer_->isClosedState(),
                             completedDownstreamCount(),
                             counters_.videoFramesForwarded,
                             counters_.audioPacketsForwarded,
                             counters_.controlMessagesForwarded,
                             counters_.cachedIDRsServed,
                             counters_.congestedEvents};
}

void RelayEngine::emitTelemetryIfRunning(std::uint64_t generation) {
    TelemetrySnapshot snapshot;
    std::optional<RelayTelemetryPayload> payload;
    Link upstream;
    {
        Lock lock(stateLock_);
        if (!isLive(generation)) return;
        snapshot = snapshotLocked();
        if (snapshot.upstreamConnected) {
            upstream = upstreamPeer_;
            payload = RelayTelemetryPayload{nodeID_,
                                            relaySlot_,
                                            true,
                                            snapshot.downstreamCount,
                                            counters_.videoFramesForwarded,
                                            counters_.audioPacketsForwarded,
                                            counters_.controlMessagesForwarded,
                                            0,
                                            counters_.cachedIDRsServed,
                                            counters_.congestedEvents,
                                            RelayTelemetryPayload::currentTimestampMs(clock_)};
        }
    }
    onTelemetry.emit(snapshot);
    if (payload) upstream->send(relayTelemetryMessage(linkDeps_.auth, *payload, nodeID_, nodeName_));
}

} // namespace tevorin::relay
