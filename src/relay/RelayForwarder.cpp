/*
 * Carries the current upstream link's video, audio and control messages down to the downstream
 * links in the shared RelayState, and passes some students' answers back up. Each handler takes
 * state_.mutex to check the generation (and, for media, that the sender is the current upstream),
 * copies out the recipients and any shared buffers, then releases the lock before it sends, logs
 * or emits. H.264 keyframes get their parameter sets completed from state_.keyframes and are
 * stored there per tier. That cache later serves keyframe requests and tier changes, and a request
 * falls back to a rate-limited ask upstream when the cache is empty. Repeated congestion notices
 * can move a primary-tier student to secondary, and video and keyframes leave through fanout_
 * while audio and commands go straight to each peer.
 */
#include "relay/RelayForwarder.hpp"

#include "net/FzhvView.hpp"
#include "net/Fzt2View.hpp"
#include "net/StreamPackets.hpp"
#include "relay/FrameRecipients.hpp"
#include "relay/RelayDegradePayload.hpp"

namespace tevorin::relay {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::StreamTier;

namespace {

// Moves the bytes into one shared const buffer, so every recipient queue and the keyframe cache
// point at the same bytes instead of holding a copy per peer.
net::PeerSendQueues::Message share(util::Bytes bytes) {
    return std::make_shared<const util::Bytes>(std::move(bytes));
}

} // namespace

// Holds the engine's state, auth, clock and signals by reference, so all of them must outlive the
// forwarder; only the node ID, node name and log function are owned here.
RelayForwarder::RelayForwarder(Dependencies dependencies)
    : state_(dependencies.state), auth_(dependencies.auth), nodeID_(std::move(dependencies.nodeID)),
      nodeName_(std::move(dependencies.nodeName)), clock_(dependencies.clock), log_(std::move(dependencies.log)),
      onUpstreamCommand_(dependencies.onUpstreamCommand), onLocalFrame_(dependencies.onLocalFrame),
      onLocalRavivAvav_(dependencies.onLocalRavivAvav),
      onUpstreamKeyframeRequest_(dependencies.onUpstreamKeyframeRequest) {}

// ---- video ----

void RelayForwarder::handleUnicastFrame(const Link& source, util::Bytes inner, std::uint64_t generation) {
    // An empty frame is dropped before parsing. A non-empty frame that fails to parse is still
    // forwarded, but as a non-key frame with no parameter-set completion.
    if (inner.empty()) return;
    const auto view = net::FzhvView::parse(inner);
    const bool isKey = view && view->isKeyframe;
    net::ParameterSets sets;
    if (isKey) sets = view->parameterSets();
    {
        // This first lock only merges this keyframe's parameter sets with those cached for the
        // primary tier. Rebuilding and packing run after it is released.
        Lock lock(state_.mutex);
        if (!state_.isLive(generation) || state_.upstreamPeer != source) return;
        if (isKey) sets = state_.keyframes.completeSets(StreamTier::primary, std::move(sets));
    }
    if (isKey) {
        // When completion yields nothing, the original bytes go out unchanged.
        if (auto rebuilt = net::completeParameterSets(*view, sets)) inner = std::move(*rebuilt);
    }
    // From here on, the keyframe and H.264 flags come from the packed form, not from the parse
    // above. Only a packed frame that is both H.264 and a keyframe is cached.
    auto packed = net::PeerConnection::packWireFrame(inner);
    const auto wire = share(std::move(packed.wire));
    const bool h264Key = packed.isH264 && packed.isKeyframe;
    std::vector<Link> recipients;
    {
        // Because the lock was free in between, liveness and the upstream source are checked
        // again. If the engine restarted or switched upstream meanwhile, the frame is dropped,
        // neither cached nor sent.
        Lock lock(state_.mutex);
        if (!state_.isLive(generation) || state_.upstreamPeer != source) return;
        if (h264Key) state_.keyframes.store(StreamTier::primary, wire);
        // A unicast frame carries no tier, so the route has none. The recipient list is copied out
        // so the sends below run without the lock.
        recipients = takeFrameRecipients(state_.downstreamPeers, FrameRoute{std::nullopt, h264Key});
        ++state_.counters.videoFramesForwarded;
    }
    fanout_->send(std::move(recipients), wire, packed.isKeyframe, packed.isH264);
    // Local listeners get the completed inner frame rather than the wire form, and only after the
    // sends are handed to the fanout.
    onLocalFrame_.emit(inner);
}

void RelayForwarder::handleTieredFrame(const Link& source, util::Bytes message, std::uint64_t generation) {
    // The header size is used twice: to keep the tiered header when the inner frame is rebuilt,
    // and to strip it before the local emit.
    constexpr std::size_t headerSize = net::Fzt2View::headerSize;
    // A tiered frame must carry more of its frame than the key byte.
    constexpr std::size_t minimumInnerSize = 6;
    // Messages that fail to parse, or whose inner frame is under 6 bytes, are dropped.
    const auto tiered = net::Fzt2View::parse(message);
    if (!tiered || tiered->inner.size() < minimumInnerSize) return;
    const StreamTier tier = tiered->tier;
    const bool isH264 = net::FzhvView::isFzhv(tiered->inner);
    const bool isH264Key = net::FzhvView::isKeyframePacket(tiered->inner);
    // Any inner frame that is not FZHV counts as a key for routing, yet only FZHV keyframes are
    // cached. For example, a non-FZHV frame gives isH264 false, so isKey is true whatever its
    // content.
    const bool isKey = isH264Key || !isH264;
    // Only an FZHV keyframe is parsed. For other frames, or when the parse fails, the initializer
    // is empty and the message passes through unchanged.
    if (const auto view = isH264Key ? net::FzhvView::parse(tiered->inner) : std::nullopt) {
        net::ParameterSets sets = view->parameterSets();
        {
            Lock lock(state_.mutex);
            if (!state_.isLive(generation) || state_.upstreamPeer != source) return;
            sets = state_.keyframes.completeSets(tier, std::move(sets));
        }
        if (auto rebuilt = net::completeParameterSets(*view, sets)) {
            // The rebuilt message keeps the original tiered header, tier field included, and
            // replaces only the inner frame. With an h-byte header and an n-byte rebuilt frame, it
            // is h + n bytes long.
            util::Bytes replaced(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(headerSize));
            replaced.insert(replaced.end(), rebuilt->begin(), rebuilt->end());
            message = std::move(replaced);
        }
    }
    const auto wire = share(std::move(message));
    bool logTier = false;
    std::vector<Link> recipients;
    {
        Lock lock(state_.mutex);
        if (!state_.isLive(generation) || state_.upstreamPeer != source) return;
        // insert(...).second is true only the first time a tier enters the set. Each tier is
        // therefore logged once while it stays in loggedTieredStreams.
        logTier = state_.loggedTieredStreams.insert(tier).second;
        if (isH264Key) state_.keyframes.store(tier, wire);
        // The route carries this frame's tier and key flag, which takeFrameRecipients uses to
        // select among the downstream entries.
        recipients = takeFrameRecipients(state_.downstreamPeers, FrameRoute{tier, isKey});
        ++state_.counters.videoFramesForwarded;
    }
    if (logTier) log_("RelayEngine 接收 FZT2 分層串流（StreamTier=" + std::string(protocol::label(tier)) + "）");
    fanout_->send(std::move(recipients), wire, isKey, isH264);
    // Only primary-tier frames reach local listeners, with the tiered header stripped. The offset
    // is in range because a parsed message holds its header plus at least 6 inner bytes.
    if (tier == StreamTier::primary) onLocalFrame_.emit(util::Bytes(wire->begin() + headerSize, wire->end()));
}

// ---- audio ----

void RelayForwarder::handleRavivAvav(const Link& source, util::Bytes packet, std::uint64_t generation) {
    // Packets shorter than the audio header, or without the expected magic, are dropped before any
    // lock is taken.
    if (packet.size() < net::StreamPackets::ravivAvavHeaderSize ||
        !util::hasMagic(packet, net::StreamPackets::ravivAvavMagic))
        return;
    const auto shared = share(std::move(packet));
    std::vector<Link> recipients;
    {
        Lock lock(state_.mutex);
        // Audio is accepted from the main upstream or from a separate upstream audio peer.
        if (!state_.isLive(generation) || (state_.upstreamPeer != source && state_.upstreamAudioPeer != source)) return;
        // Audio has no tiers, so every handshake-completed student receives it.
        for (const auto& [key, entry] : state_.downstreamPeers) {
            if (entry.handshakeCompleted) recipients.push_back(entry.peer);
        }
        ++state_.counters.audioPacketsForwarded;
    }
    // Audio is sent straight to each peer with the one shared buffer, not through the keyframe
    // fanout.
    for (const auto& peer : recipients)
        peer->sendPrepackedAudio(shared);
    onLocalRavivAvav_.emit(*shared);
}

// ---- keyframes on demand, congestion and tiers ----

void RelayForwarder::serveKeyframeRequest(const Link& link, std::uint64_t generation) {
    net::PeerSendQueues::Message keyframe;
    Link upstream;
    {
        Lock lock(state_.mutex);
        if (!state_.isLive(generation)) return;
        auto it = state_.downstreamPeers.find(link.get());
        // Entries are keyed by raw pointer, so the stored link must also equal this link before
        // the entry is touched. Unknown links are ignored.
        if (it == state_.downstreamPeers.end() || it->second.peer != link) return;
        auto& entry = it->second;
        const double now = clock_.mediaSeconds();
        // A cached starting keyframe is served at most once per 1.5 s for each student. If one was
        // served at 10.0 s, a request at 11.0 s is dropped (1.0 < 1.5) and a request at 11.6 s is
        // served.
        if (auto cached = state_.keyframes.startingKeyframe(entry.tier)) {
            if (now - entry.lastCachedIDRServedAt < cachedKeyframeInterval) return;
            entry.lastCachedIDRServedAt = now;
            entry.needsIDR = false;
            ++state_.counters.cachedIDRsServed;
            keyframe = std::move(cached);
        } else {
            // With nothing cached, the relay asks upstream at most once per 2.0 s across all
            // students. A request dropped here leaves the student's needsIDR as it was.
            if (!state_.upstreamPeer) return;
            if (now - state_.lastUpstreamKeyframeRequestAt < upstreamKeyframeInterval) return;
            state_.lastUpstreamKeyframeRequestAt = now;
            upstream = state_.upstreamPeer;
        }
    }
    // The keyframe is sent, or the upstream asked, only after the lock is released, using the link
    // captured under it.
    if (keyframe) {
        sendKeyframe(link, keyframe);
        return;
    }
    upstream->send(CommandMessage(auth_, CommandType::requestKeyframe, nodeID_, nodeName_));
    onUpstreamKeyframeRequest_.emit();
}

void RelayForwarder::handleKeyframeNeeded(const Link& link, std::uint64_t generation) {
    std::optional<std::string> movedID;
    {
        Lock lock(state_.mutex);
        if (!state_.isLive(generation)) return;
        auto it = state_.downstreamPeers.find(link.get());
        if (it == state_.downstreamPeers.end() || it->second.peer != link) return;
        auto& entry = it->second;
        // congestionCount only grows here. On the third notice (congestionCountForSecondary), a
        // primary-tier student moves to secondary, but only if a secondary keyframe is cached;
        // otherwise it stays and each later notice tries again.
        ++entry.congestionCount;
        entry.needsIDR = true;
        if (entry.tier == StreamTier::primary && entry.congestionCount >= congestionCountForSecondary &&
            state_.keyframes.has(StreamTier::secondary)) {
            entry.tier = StreamTier::secondary;
            movedID = entry.id;
        }
        ++state_.counters.congestedEvents;
    }
    if (movedID) log_("RelayEngine 下游擁塞自動切換 StreamTier=secondary（peer=" + *movedID + "）");
}

void RelayForwarder::sendKeyframe(const Link& link, const net::PeerSendQueues::Message& keyframe) {
    // Behind any copy still waiting for this link, so its frames stay in order.
    fanout_->send({link}, keyframe, true, true);
}

// This checks isRunning rather than a generation, so it also acts for calls not tied to one start.
void RelayForwarder::setDownstreamTier(StreamTier tier, const std::optional<std::string>& peerID) {
    std::vector<std::pair<Link, net::PeerSendQueues::Message>> keyframes;
    {
        Lock lock(state_.mutex);
        if (!state_.isRunning) return;
        // Only a call without a peer ID changes the default tier.
        if (!peerID) state_.defaultDownstreamTier = tier;
        const auto cached = state_.keyframes.keyframeOf(tier);
        for (auto& [key, entry] : state_.downstreamPeers) {
            if (peerID && entry.id != *peerID) continue;
            // Students already on the target tier are skipped: their needsIDR is left alone and
            // they get no keyframe.
            if (entry.tier == tier) continue;
            entry.tier = tier;
            entry.needsIDR = true;
            // A completed student gets its new tier's cached keyframe at once, and its needsIDR is
            // cleared. Other students keep needsIDR set. The log below runs even when no student
            // matched.
            if (entry.handshakeCompleted && cached) {
                entry.needsIDR = false;
                ++state_.counters.cachedIDRsServed;
                keyframes.emplace_back(entry.peer, cached);
            }
        }
    }
    for (const auto& [peer, keyframe] : keyframes)
        sendKeyframe(peer, keyframe);
    log_("RelayEngine 套用 relayDegrade 切換 StreamTier=" + std::string(protocol::label(tier)) +
         "（target=" + peerID.value_or("all") + "）");
}

// ---- control messages ----

void RelayForwarder::handleUpstreamControl(const CommandMessage& message, std::uint64_t generation) {
    // Commands in the first group go to every completed student and are also acted on by this
    // node.
    switch (message.type()) {
    case CommandType::lock:
    case CommandType::unlock:
    case CommandType::shutdown:
    case CommandType::restart:
    case CommandType::launchApp:
    case CommandType::deleteAllFiles:
    case CommandType::setAdminPassword:
    case CommandType::setBrightness:
    case CommandType::switchDisplay:
    case CommandType::multicastProbeStart:
    case CommandType::multicastProbeStop:
    case CommandType::streamKey:
        forward(message, true);
        return;
    case CommandType::streamStart: {
        {
            Lock lock(state_.mutex);
            if (!state_.isLive(generation)) return;
            state_.isUpstreamStreaming = true;
            // A streamStart without a payload records the mode as unicast.
            state_.upstreamStreamMode = message.payload().value_or("unicast");
        }
        forward(message, true);
        return;
    }
    case CommandType::streamStop: {
        {
            Lock lock(state_.mutex);
            if (!state_.isLive(generation)) return;
            state_.isUpstreamStreaming = false;
            // streamStop clears the upstream media state under the lock before the stop goes down
            // to the students.
            state_.clearUpstreamMedia();
        }
        forward(message, true);
        return;
    }
    case CommandType::relayAssign: // the engine's: it changes the registry
        return;
    case CommandType::relayDegrade: {
        auto degrade = RelayDegradePayload::decode(message.payload());
        if (!degrade) return;
        {
            // Only liveness is checked here. The lock is released before setDownstreamTier, which
            // takes the same non-recursive mutex itself.
            Lock lock(state_.mutex);
            if (!state_.isLive(generation)) return;
        }
        setDownstreamTier(degrade->targetTier, degrade->targetPeerID);
        return;
    }
    case CommandType::ping: {
        Link upstream;
        {
            Lock lock(state_.mutex);
            if (!state_.isLive(generation)) return;
            // With no completed student, the relay answers the ping itself with a pong carrying
            // the same payload. Otherwise the ping goes down without local action; with neither
            // students nor an upstream, forward finds no recipients.
            if (state_.completedDownstreamCount() == 0) upstream = state_.upstreamPeer;
        }
        if (!upstream) {
            forward(message, false);
            return;
        }
        upstream->send(CommandMessage(auth_, CommandType::pong, nodeID_, nodeName_, message.payload()));
        return;
    }
    // These types are dropped when they arrive from upstream.
    case CommandType::hello:
    case CommandType::helloAck:
    case CommandType::wipeResult:
    case CommandType::streamFrame:
    case CommandType::requestKeyframe:
    case CommandType::relayRegister:
    case CommandType::relayTelemetry:
    case CommandType::multicastProbeReport:
    case CommandType::pong:
    case CommandType::lockState:
    case CommandType::multicastRepair:
        return;
    }
}

// There is no generation check, so the message goes to whoever is completed now. The counter grows
// by the number of recipients, so three students add 3.
void RelayForwarder::forward(const CommandMessage& message, bool actLocally) {
    std::vector<Link> recipients;
    {
        Lock lock(state_.mutex);
        for (const auto& [key, entry] : state_.downstreamPeers) {
            if (entry.handshakeCompleted) recipients.push_back(entry.peer);
        }
        state_.counters.controlMessagesForwarded += recipients.size();
    }
    for (const auto& peer : recipients)
        peer->send(message);
    // Local action comes only after every send has been made.
    if (actLocally) onUpstreamCommand_.emit(message);
}

void RelayForwarder::handleDownstreamControl(const Link& link, const CommandMessage& message,
                                             std::uint64_t generation) {
    switch (message.type()) {
    // Students' reports and answers are relayed unchanged to the current upstream, and dropped
    // when there is none.
    case CommandType::wipeResult:
    case CommandType::multicastProbeReport:
    case CommandType::pong:
    case CommandType::lockState:
    case CommandType::multicastRepair: { // the teacher sends the multicast stream, not the relay
        Link upstream;
        {
            Lock lock(state_.mutex);
            if (!state_.isLive(generation) || !state_.upstreamPeer) return;
            ++state_.counters.controlMessagesForwarded;
            upstream = state_.upstreamPeer;
        }
        upstream->send(message);
        return;
    }
    // A student's keyframe request is served from the cache or passed upstream, both rate-limited.
    case CommandType::requestKeyframe:
        serveKeyframeRequest(link, generation);
        return;
    // Every other type from a student goes no further.
    default:
        return;
    }
}

} // namespace tevorin::relay
