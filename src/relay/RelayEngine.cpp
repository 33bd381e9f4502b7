/*
 * Runs a relay node's lifecycle and link registry. start and stop bump a generation number that
 * every link listener and the telemetry timer capture, so work from an earlier run is dropped once
 * that generation is no longer live. New links, whether accepted or dialed, enter the pending set,
 * get their listeners wired and are greeted. Their commands then go to RelayGreeter for greetings,
 * or to RelayForwarder or the assignment handler depending on which link sent them. The registry
 * is read and changed under its mutex; closing, sending, logging and signal emission happen after
 * the mutex is released.
 */
#include "relay/RelayEngine.hpp"

#include "diag/DiagLog.hpp"
#include "relay/AssignmentPlan.hpp"
#include "relay/RelayMessages.hpp"
#include "relay/RelayRegisterPayload.hpp"

#include <algorithm>
#include <cctype>

namespace tevorin::relay {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;
using protocol::StreamTier;

namespace {

// Only these four spellings, as returned by trimmedLower, count as this machine. Any other host
// text passes, even one that resolves here.
bool isLoopbackHost(const std::optional<std::string>& host) {
    if (!host) return false;
    const auto text = trimmedLower(*host);
    return text == "127.0.0.1" || text == "localhost" || text == "::1" || text == "[::1]";
}

// Matched by type and exact payload, so a helloAck carrying any other payload is an ordinary
// acknowledgement.
bool isLoopRejected(const CommandMessage& message) {
    return message.type() == CommandType::helloAck && message.payload() == CommandMessage::kLoopRejectedPayload;
}

} // namespace

// The private tag forces construction through create(), so the engine always has a shared_ptr
// owner for the weak_from_this calls in start and wireCallbacks.
std::shared_ptr<RelayEngine> RelayEngine::create(Dependencies dependencies) {
    return std::make_shared<RelayEngine>(PrivateTag{}, std::move(dependencies));
}

// Members are initialised in declaration order. forwarder_ and greeter_ take references to state_,
// linkDeps_.auth, nodeID_, nodeName_ and clock_, all declared before them, and greeter_'s keyframe
// callback calls forwarder_, also declared earlier. The telemetry interval is clamped from below:
// a requested 0.05 s becomes 0.2 s.
RelayEngine::RelayEngine(PrivateTag, Dependencies dependencies)
    : nodeID_(std::move(dependencies.nodeID)), nodeName_(std::move(dependencies.nodeName)),
      telemetryInterval_(std::max(dependencies.telemetryInterval, minimumTelemetryInterval)),
      controlQueue_(dependencies.controlQueue), linkDeps_([&] {
          // A copy is made so the control queue can be set as the executor; as a result, every
          // link this engine makes delivers its commands on the same queue as the telemetry timer.
          auto deps = dependencies.link;
          deps.commandExecutor = dependencies.controlQueue;
          return deps;
      }()),
      timers_(dependencies.timers), clock_(dependencies.clock), openLink_(std::move(dependencies.openLink)),
      forwarder_({state_, linkDeps_.auth, nodeID_, nodeName_, clock_, [this](const std::string& line) { log(line); },
                  onUpstreamCommand, onLocalFrame, onLocalRavivAvav, onUpstreamKeyframeRequest}),
      greeter_({state_, linkDeps_.auth, nodeID_, nodeName_, clock_, [this](const std::string& line) { log(line); },
                [this](const Link& link) { forgetLossWatch(link); }, [this](const Link& link) { detachAndClose(link); },
                [this] { notifyTopologyChanged(); },
                [this](const Link& link, const net::PeerSendQueues::Message& keyframe) {
                    // Keyframes the greeter hands out go through the forwarder rather than being
                    // written to the link directly.
                    forwarder_.sendKeyframe(link, keyframe);
                }}) {}

RelayEngine::~RelayEngine() {
    // Only the timer is cancelled here; links are closed by stop(). The links' listeners hold the
    // engine weakly and do nothing once it is gone.
    if (telemetryTimer_) telemetryTimer_->cancel();
}

// ---- lifecycle ----

void RelayEngine::start() {
    std::unique_ptr<platform::Timer> oldTimer;
    std::uint64_t generation = 0;
    std::uint16_t port = 0;
    {
        Lock lock(state_.mutex);
        // Each start bumps the generation, so callbacks and ticks captured by earlier runs stop
        // matching. acceptPeer treats a generation of 0 as meaning not running.
        generation = ++state_.generation;
        state_.isRunning = true;
        oldTimer = std::move(telemetryTimer_);
        port = state_.listenPort;
    }
    // A timer left over from a previous start is cancelled outside the lock.
    if (oldTimer) oldTimer->cancel();
    // The timer is made and started without the lock held. Each tick holds the engine weakly and
    // carries its generation, so emitTelemetryIfRunning ignores ticks from a run that has ended.
    auto timer = timers_.makeTimer(controlQueue_);
    timer->startRepeating(telemetryInterval_, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->emitTelemetryIfRunning(generation);
    });
    bool started = false;
    {
        Lock lock(state_.mutex);
        // If stop() or another start() ran while the timer was being made, this generation is no
        // longer live. The new timer is then cancelled instead of kept, so a superseded run keeps
        // no ticking timer.
        if (state_.isLive(generation)) {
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

// Empties the registry under the lock: the upstream, audio, pending and downstream links are moved
// out, and streaming mode, upstream media and the default tier are reset, so a later start puts
// students on the primary tier again. The collected links are then detached and closed, so no loss
// notices come back for them.
void RelayEngine::stop() {
    bool wasRunning = false;
    std::unique_ptr<platform::Timer> timer;
    std::vector<Link> links;
    {
        Lock lock(state_.mutex);
        wasRunning = state_.isRunning;
        state_.isRunning = false;
        // Bumping the generation makes callbacks still in flight for these links, and the timer's
        // next tick, fail their liveness checks.
        ++state_.generation;
        state_.isUpstreamStreaming = false;
        state_.upstreamStreamMode = "unicast";
        timer = std::move(telemetryTimer_);
        if (state_.upstreamPeer) links.push_back(std::exchange(state_.upstreamPeer, nullptr));
        state_.upstreamID.reset();
        state_.upstreamName.reset();
        if (state_.upstreamAudioPeer) links.push_back(std::exchange(state_.upstreamAudioPeer, nullptr));
        for (auto& [key, entry] : state_.pendingPeers)
            links.push_back(entry.peer);
        for (auto& [key, entry] : state_.downstreamPeers)
            links.push_back(entry.peer);
        state_.pendingPeers.clear();
        state_.downstreamPeers.clear();
        state_.clearUpstreamMedia();
        state_.defaultDownstreamTier = StreamTier::primary;
    }
    if (timer) timer->cancel();
    for (const auto& link : links)
        detachAndClose(link);
    // Stopping an engine that was not running still clears the registry and closes links, but
    // announces no topology change. When it was running, listeners hear (false, 0): no upstream
    // and no downstream.
    if (!wasRunning) return;
    onTopologyChanged.emit(false, 0);
    log("RelayEngine 已停止中繼模式");
}

void RelayEngine::setDownstreamTier(StreamTier tier, const std::optional<std::string>& peerID) {
    forwarder_.setDownstreamTier(tier, peerID);
}

// Read by start() for its log line, by the loop checks in connectDownstream and connectUpstream,
// and as the port advertised in relayRegister.
void RelayEngine::setListenPort(std::uint16_t port) {
    Lock lock(state_.mutex);
    state_.listenPort = port;
}

// ---- links ----

RelayEngine::Link RelayEngine::makeOutbound(const std::string& host, std::uint16_t port) const {
    // The injected dialer, when set, replaces PeerConnection::makeClient. Callers check the result
    // for null and give up if it is.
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
        Lock lock(state_.mutex);
        // An accepted link joins the pending set as inbound (second field false), with the current
        // default tier and no ID, name, host or port.
        if (state_.isRunning) {
            generation = state_.generation;
            state_.pendingPeers[link.get()] = PendingPeerEntry{
                link, false, std::nullopt, std::nullopt, state_.defaultDownstreamTier, std::nullopt, std::nullopt};
        }
    }
    // Generation 0 means the engine was not running: the link is closed without being registered,
    // wired or started.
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
    // A dial to this node's own ID is refused before the lock is taken, so an assignment that
    // lists this node cannot make it connect to itself.
    if (peerID && !peerID->empty() && *peerID == nodeID_) {
        log("RelayEngine 拒絕環路自連（peerID=" + *peerID + "）");
        return;
    }
    Link link;
    std::uint64_t generation = 0;
    {
        Lock lock(state_.mutex);
        if (!state_.isRunning) return;
        // Only a loopback host on this node's own listen port counts as a self-dial, and port 0
        // skips the check. The lock is released before logging.
        if (port != 0 && port == state_.listenPort && isLoopbackHost(host)) {
            lock.unlock();
            log("RelayEngine 拒絕環路自連（本機監聽埠=" + std::to_string(port) + "）");
            return;
        }
        // A peer already known by ID, or a dial that would pass the 64-link cap counted by
        // outboundDownstreamCount, is dropped without a log line.
        if (peerID && !peerID->empty() && state_.knowsPeer(*peerID)) return;
        if (state_.outboundDownstreamCount() >= maxOutboundDownstreamLinks) return;
        link = makeOutbound(host, port);
        if (!link) return;
        generation = state_.generation;
        // Marked outbound (true), keeping host, port, ID, name and tier, so
        // outboundDownstreamCount counts it while it is still pending.
        state_.pendingPeers[link.get()] = PendingPeerEntry{link, true, peerID, name, tier, host, port};
    }
    wireCallbacks(link, generation);
    startAndGreet(link);
}

void RelayEngine::connectUpstream(const std::string& host, std::uint16_t port) {
    std::uint64_t generation = 0;
    Link link, old;
    std::optional<std::uint16_t> registeredPort;
    {
        Lock lock(state_.mutex);
        // Unlike connectDownstream, this loop check runs before the running check and only when a
        // listen port is set.
        if (state_.listenPort != 0 && port == state_.listenPort && isLoopbackHost(host)) {
            lock.unlock();
            log("RelayEngine 拒絕上行環路自連（" + host + ":" + std::to_string(port) + "）");
            return;
        }
        if (!state_.isRunning) return;
        link = makeOutbound(host, port);
        if (!link) return;
        generation = state_.generation;
        // The new link replaces any upstream at once and the old upstream's identity is cleared.
        // The old link is detached and closed after the lock is released, so no loss notice
        // arrives for it.
        old = std::exchange(state_.upstreamPeer, link);
        state_.upstreamID.reset();
        state_.upstreamName.reset();
        // Listen port 0 means this node is not listening, and relayRegister then carries no port.
        if (state_.listenPort != 0) registeredPort = state_.listenPort;
    }
    if (old && old != link) detachAndClose(old);
    wireCallbacks(link, generation);
    startAndGreet(link);
    // The registration is sent after the hello queued by startAndGreet on the same link, and it
    // names this node as a relay.
    const RelayRegisterPayload payload{PeerNodeRole::relay, nodeID_,      nodeName_,
                                       registeredPort,      std::nullopt, std::nullopt};
    link->send(relayRegisterMessage(linkDeps_.auth, payload, nodeID_, nodeName_));
    // Sent right away, before the new link has answered; the reported connection state comes from
    // isUpstreamConnected.
    notifyTopologyChanged();
}

void RelayEngine::removeDownstream(const std::string& id) {
    std::vector<Link> closing;
    {
        Lock lock(state_.mutex);
        // removePeer returns the links it dropped from the registry. They are closed outside the
        // lock, and listeners are told only when at least one was dropped.
        closing = state_.removePeer(id);
    }
    for (const auto& link : closing)
        link->close();
    if (!closing.empty()) notifyTopologyChanged();
}

// Every handler also receives the generation of the run that wired it, so the liveness checks
// ignore a link that outlives a stop()/start().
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
    auto bindForwarder = [weak, weakLink, generation](auto method) {
        return [weak, weakLink, generation, method](auto&&... args) {
            auto self = weak.lock();
            auto peer = weakLink.lock();
            if (self && peer) (self->forwarder_.*method)(peer, std::forward<decltype(args)>(args)..., generation);
        };
    };
    // Commands go to the engine; frames, tiered frames, audio and keyframe requests go straight to
    // the forwarder.
    link->onCommand.connect(bind(&RelayEngine::handleCommand));
    link->onFrame.connect(bindForwarder(&RelayForwarder::handleUnicastFrame));
    link->onFZT2.connect(bindForwarder(&RelayForwarder::handleTieredFrame));
    link->onRavivAvav.connect(bindForwarder(&RelayForwarder::handleRavivAvav));
    link->onKeyframeNeeded.connect(bindForwarder(&RelayForwarder::handleKeyframeNeeded));
    // Only the loss listener's connection is kept, keyed by the link's address, so detachAndClose
    // can cut it; the other listeners stay connected.
    auto loss = link->onConnectionLost.connect(bind(&RelayEngine::handleConnectionLost));
    Lock lock(state_.mutex);
    lossWatches_[link.get()] = loss;
}

void RelayEngine::startAndGreet(const Link& link) {
    // The link is started before the hello is queued on it. Every new link, in either direction,
    // opens with a hello naming this node a relay.
    link->start();
    link->send(CommandMessage::hello(linkDeps_.auth, PeerNodeRole::relay, nodeID_, nodeName_));
}

void RelayEngine::forgetLossWatch(const Link& link) {
    util::Connection loss;
    {
        // The entry is removed under the lock and the connection is cut after the lock is
        // released. A link with no entry, because it was already lost or detached, is left alone.
        Lock lock(state_.mutex);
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

// ---- commands ----

void RelayEngine::handleCommand(const Link& link, const CommandMessage& message, std::uint64_t generation) {
    // Checked before the switch: a loop refusal is itself a helloAck and would otherwise be taken
    // as an acknowledgement.
    if (isLoopRejected(message)) {
        greeter_.rejectAndCloseLoopPeer(link, "收到對方 loop-rejected 回應", generation);
        return;
    }
    switch (message.type()) {
    // Greetings and acknowledgements go to the greeter whatever the sender's role, with the
    // generation passed along.
    case CommandType::hello:
    case CommandType::relayRegister:
        greeter_.handleGreeting(link, message, generation);
        return;
    case CommandType::helloAck:
        greeter_.handleAcknowledgement(link, generation);
        return;
    default:
        break;
    }
    // Other commands count only from the registered upstream or a registered downstream. Those
    // from pending links, the audio-only link, unknown links or a stale generation are dropped.
    bool fromUpstream = false, fromDownstream = false;
    {
        Lock lock(state_.mutex);
        if (!state_.isLive(generation)) return;
        fromUpstream = state_.upstreamPeer == link;
        fromDownstream = !fromUpstream && findFor(state_.downstreamPeers, link) != state_.downstreamPeers.end();
    }
    // From upstream, relayAssign is applied here and every other command goes to the forwarder;
    // downstream commands go to the forwarder along with their sender.
    if (fromUpstream && message.type() == CommandType::relayAssign) {
        handleAssignCommand(message, generation);
    } else if (fromUpstream) {
        forwarder_.handleUpstreamControl(message, generation);
    }
    if (fromDownstream) forwarder_.handleDownstreamControl(link, message, generation);
}

void RelayEngine::handleAssignCommand(const CommandMessage& message, std::uint64_t generation) {
    // An assignment that fails to decode is ignored. The plan is computed under the lock, and the
    // closes and dials run after it is released.
    auto payload = CommandMessage::decodeJSONPayload<RelayAssignPayload>(message.payload());
    if (!payload) return;
    AssignmentPlan plan;
    {
        Lock lock(state_.mutex);
        if (!state_.isLive(generation)) return;
        plan = applyAssignment(state_, *payload, nodeID_);
    }
    for (const auto& link : plan.closing)
        detachAndClose(link);
    // Each new target is dialed at the primary tier through connectDownstream, so its self-dial,
    // duplicate, running and 64-link checks still apply.
    for (const auto& target : plan.toConnect)
        connectDownstream(*target.host, *target.port, target.peerID, target.peerName, StreamTier::primary);
    // Listeners are told here only about closings; newly dialed links are still pending at this
    // point.
    if (!plan.closing.empty()) notifyTopologyChanged();
}

void RelayEngine::handleConnectionLost(const Link& link, std::uint64_t generation) {
    std::optional<std::string> line;
    bool topologyChanged = false;
    {
        Lock lock(state_.mutex);
        // The watch entry is dropped even for a stale generation, so the map does not keep it.
        if (auto it = lossWatches_.find(link.get()); it != lossWatches_.end()) lossWatches_.erase(it);
        if (!state_.isLive(generation)) return;
        // Checked in this order: upstream, upstream audio, pending, registered downstream. Only
        // the upstream and registered-downstream cases log and notify; a lost audio or pending
        // link is removed without either.
        if (state_.upstreamPeer == link) {
            const auto name = state_.upstreamName.value_or("教師端");
            state_.upstreamPeer.reset();
            state_.upstreamID.reset();
            state_.upstreamName.reset();
            state_.isUpstreamStreaming = false;
            // Losing the upstream also ends streaming and clears the upstream media held in the
            // registry.
            state_.clearUpstreamMedia();
            line = "RelayEngine 上游連線中斷（" + name + "）";
            topologyChanged = true;
        } else if (state_.upstreamAudioPeer == link) {
            state_.upstreamAudioPeer.reset();
        } else if (auto pending = findFor(state_.pendingPeers, link); pending != state_.pendingPeers.end()) {
            state_.pendingPeers.erase(pending);
        } else if (auto downstream = findFor(state_.downstreamPeers, link);
                   downstream != state_.downstreamPeers.end()) {
            line = "RelayEngine 下游節點離線（" + downstream->second.name + "）";
            state_.downstreamPeers.erase(downstream);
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
        Lock lock(state_.mutex);
        connected = state_.isUpstreamConnected();
        // The count comes from completedDownstreamCount rather than from the pending set.
        count = state_.completedDownstreamCount();
    }
    onTopologyChanged.emit(connected, count);
}

void RelayEngine::log(const std::string& line) {
    // Callers release the registry lock before calling this, since both the diagnostic log and
    // onLog run inline.
    diag::DiagLog::log(line);
    onLog.emit(line);
}

// ---- queries and telemetry ----

std::optional<std::string> RelayEngine::currentUpstreamName() const {
    Lock lock(state_.mutex);
    return state_.upstreamName;
}

int RelayEngine::cachedIDRCount() const {
    Lock lock(state_.mutex);
    // The size of the registry's keyframe cache, narrowed to int.
    return state_.keyframes.size();
}

StreamTier RelayEngine::currentDefaultTier() const {
    Lock lock(state_.mutex);
    return state_.defaultDownstreamTier;
}

bool RelayEngine::isUpstreamPeer(const Link& link) const {
    Lock lock(state_.mutex);
    // A null link never counts as the upstream, even when no upstream is set and both pointers are
    // null.
    return link && state_.upstreamPeer == link;
}

std::optional<StreamTier> RelayEngine::downstreamTier(const std::string& id) const {
    Lock lock(state_.mutex);
    return state_.downstreamTier(id);
}

std::vector<DownstreamInfo> RelayEngine::downstreamSnapshot() const {
    Lock lock(state_.mutex);
    return state_.downstreamInfos();
}

TelemetrySnapshot RelayEngine::snapshotTelemetry() const {
    Lock lock(state_.mutex);
    return state_.telemetry(nodeID_, nodeName_);
}

// The snapshot is emitted locally on every live tick. The telemetry message goes upstream only
// while an upstream is connected, using the link captured under the lock and sent after it is
// released.
void RelayEngine::emitTelemetryIfRunning(std::uint64_t generation) {
    TelemetrySnapshot snapshot;
    std::optional<RelayTelemetryPayload> payload;
    Link upstream;
    {
        Lock lock(state_.mutex);
        if (!state_.isLive(generation)) return;
        snapshot = state_.telemetry(nodeID_, nodeName_);
        if (snapshot.upstreamConnected) {
            upstream = state_.upstreamPeer;
            // Counters are copied under the same lock as the snapshot, so both describe one
            // moment.
            payload = RelayTelemetryPayload{nodeID_,
                                            state_.relaySlot,
                                            true,
                                            snapshot.downstreamCount,
                                            state_.counters.videoFramesForwarded,
                                            state_.counters.audioPacketsForwarded,
                                            state_.counters.controlMessagesForwarded,
                                            0,
                                            state_.counters.cachedIDRsServed,
                                            state_.counters.congestedEvents,
                                            RelayTelemetryPayload::currentTimestampMs(clock_)};
        }
    }
    onTelemetry.emit(snapshot);
    if (payload) upstream->send(relayTelemetryMessage(linkDeps_.auth, *payload, nodeID_, nodeName_));
}

} // namespace tevorin::relay
