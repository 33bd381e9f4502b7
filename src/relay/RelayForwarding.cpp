// The relay engine's data path: video, audio and control messages from the teacher to the
// students, the students' answers back up, the keyframe cache and the tier moves.
#include "diag/DiagLog.hpp"
#include "net/FzhvView.hpp"
#include "net/Fzt2View.hpp"
#include "net/StreamPackets.hpp"
#include "relay/FrameRecipients.hpp"
#include "relay/RelayDegradePayload.hpp"
#include "relay/RelayEngine.hpp"

namespace tevorin::relay {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::StreamTier;

namespace {

// Moves the bytes into one shared const buffer, so every recipient and the keyframe cache refer to
// the same bytes rather than a copy each.
net::PeerSendQueues::Message share(util::Bytes bytes) {
    return std::make_shared<const util::Bytes>(std::move(bytes));
}

} // namespace

// ---- video ----

void RelayEngine::handleUnicastFrame(const Link& source, util::Bytes inner, std::uint64_t generation) {
    // An empty frame is dropped. A frame that fails to parse is still forwarded, but as a non-key
    // frame with no parameter-set completion.
    if (inner.empty()) return;
    const auto view = net::FzhvView::parse(inner);
    const bool isKey = view && view->isKeyframe;
    net::ParameterSets sets;
    if (isKey) sets = view->parameterSets();
    {
        // This first lock only merges the keyframe's parameter sets with those cached for the
        // primary tier. Rebuilding and packing happen after it is released.
        Lock lock(stateLock_);
        if (!isLive(generation) || upstreamPeer_ != source) return;
        if (isKey) sets = keyframes_.completeSets(StreamTier::primary, std::move(sets));
    }
    if (isKey) {
        // If completion yields nothing, the original bytes are kept.
        if (auto rebuilt = net::completeParameterSets(*view, sets)) inner = std::move(*rebuilt);
    }
    // The flags used below come from the packed form. Only a packed H.264 keyframe is stored in
    // the cache.
    auto packed = net::PeerConnection::packWireFrame(inner);
    const auto wire = share(std::move(packed.wire));
    const bool h264Key = packed.isH264 && packed.isKeyframe;
    std::vector<Link> recipients;
    {
        // The lock was free while packing, so liveness and the upstream source are checked again.
        // A restart or upstream switch in between drops the frame, neither cached nor sent.
        Lock lock(stateLock_);
        if (!isLive(generation) || upstreamPeer_ != source) return;
        if (h264Key) keyframes_.store(StreamTier::primary, wire);
        // A unicast frame carries no tier, so the route has none. Recipients are copied out so the
        // sends run without the lock.
        recipients = takeFrameRecipients(downstreamPeers_, FrameRoute{std::nullopt, h264Key});
        ++counters_.videoFramesForwarded;
    }
    // Each student gets the same shared buffer directly, with the packed frame's keyframe and
    // H.264 flags.
    for (const auto& peer : recipients)
        peer->sendPrepackedFrame(wire, packed.isKeyframe, packed.isH264);
    // Local listeners receive the completed inner frame, not the wire form.
    onLocalFrame.emit(inner);
}

void RelayEngine::handleTieredFrame(const Link& source, util::Bytes message, std::uint64_t generation) {
    constexpr std::size_t headerSize = net::Fzt2View::headerSize;
    // A tiered frame must carry more of its frame than the key byte.
    constexpr std::size_t minimumInnerSize = 6;
    // Messages that fail to parse, or whose inner frame is under 6 bytes, are dropped.
    const auto tiered = net::Fzt2View::parse(message);
    if (!tiered || tiered->inner.size() < minimumInnerSize) return;
    const StreamTier tier = tiered->tier;
    const bool isH264 = net::FzhvView::isFzhv(tiered->inner);
    const bool isH264Key = net::FzhvView::isKeyframePacket(tiered->inner);
    // A non-FZHV inner frame is always routed as a key, yet only FZHV keyframes are cached.
    const bool isKey = isH264Key || !isH264;
    // Only FZHV keyframes are parsed. Otherwise, or on a failed parse, the block is skipped and
    // the message passes unchanged.
    if (const auto view = isH264Key ? net::FzhvView::parse(tiered->inner) : std::nullopt) {
        net::ParameterSets sets = view->parameterSets();
        {
            Lock lock(stateLock_);
            if (!isLive(generation) || upstreamPeer_ != source) return;
            sets = keyframes_.completeSets(tier, std::move(sets));
        }
        if (auto rebuilt = net::completeParameterSets(*view, sets)) {
            // The tiered header is kept byte for byte and only the inner frame is replaced. An
            // h-byte header plus an n-byte rebuilt frame gives h + n bytes.
            util::Bytes replaced(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(headerSize));
            replaced.insert(replaced.end(), rebuilt->begin(), rebuilt->end());
            message = std::move(replaced);
        }
    }
    const auto wire = share(std::move(message));
    bool logTier = false;
    std::vector<Link> recipients;
    {
        Lock lock(stateLock_);
        if (!isLive(generation) || upstreamPeer_ != source) return;
        // The tier is logged only on its first insertion into loggedFZT2Tiers_.
        logTier = loggedFZT2Tiers_.insert(tier).second;
        if (isH264Key) keyframes_.store(tier, wire);
        recipients = takeFrameRecipients(downstreamPeers_, FrameRoute{tier, isKey});
        ++counters_.videoFramesForwarded;
    }
    if (logTier) log("RelayEngine 接收 FZT2 分層串流（StreamTier=" + std::string(protocol::label(tier)) + "）");
    for (const auto& peer : recipients)
        peer->sendPrepackedFrame(wire, isKey, isH264);
    // Only primary-tier frames are emitted locally, with the tiered header stripped. The offset is
    // valid because a parsed message holds a header plus at least 6 bytes.
    if (tier == StreamTier::primary) onLocalFrame.emit(util::Bytes(wire->begin() + headerSize, wire->end()));
}

// ---- audio ----

void RelayEngine::handleRavivAvav(const Link& source, util::Bytes packet, std::uint64_t generation) {
    // Packets shorter than the header, or without the magic, are dropped before any lock is taken.
    if (packet.size() < net::StreamPackets::ravivAvavHeaderSize ||
        !util::hasMagic(packet, net::StreamPackets::ravivAvavMagic))
        return;
    const auto shared = share(std::move(packet));
    std::vector<Link> recipients;
    {
        Lock lock(stateLock_);
        // Audio may come from the main upstream or from the separate upstream audio peer.
        if (!isLive(generation) || (upstreamPeer_ != source && upstreamAudioPeer_ != source)) return;
        // Audio is not tiered: every handshake-completed student gets it.
        for (const auto& [key, entry] : downstreamPeers_) {
            if (entry.handshakeCompleted) recipients.push_back(entry.peer);
        }
        ++counters_.audioPacketsForwarded;
    }
    for (const auto& peer : recipients)
        peer->sendPrepackedAudio(shared);
    onLocalRavivAvav.emit(*shared);
}

// ---- keyframes on demand, congestion and tiers ----

void RelayEngine::serveKeyframeRequest(const Link& link, std::uint64_t generation) {
    net::PeerSendQueues::Message keyframe;
    Link upstream;
    {
        Lock lock(stateLock_);
        if (!isLive(generation)) return;
        // The map is keyed by raw pointer, so the stored link must also equal this one before the
        // entry is used.
        auto it = downstreamPeers_.find(link.get());
        if (it == downstreamPeers_.end() || it->second.peer != link) return;
        auto& entry = it->second;
        const double now = clock_.mediaSeconds();
        // Each student can be served a cached keyframe at most every 1.5 s. A request 1.0 s after
        // the last serve is dropped; one 1.6 s after is served.
        if (auto cached = keyframes_.startingKeyframe(entry.tier)) {
            if (now - entry.lastCachedIDRServedAt < cachedKeyframeInterval) return;
            entry.lastCachedIDRServedAt = now;
            entry.needsIDR = false;
            ++counters_.cachedIDRsServed;
            keyframe = std::move(cached);
        } else {
            // Without a cached keyframe, upstream is asked at most once per 2.0 s across all
            // students, and not at all without an upstream.
            if (!upstreamPeer_) return;
            if (now - lastUpstreamKeyframeRequestAt_ < upstreamKeyframeInterval) return;
            lastUpstreamKeyframeRequestAt_ = now;
            upstream = upstreamPeer_;
        }
    }
    if (keyframe) {
        // The cached keyframe goes straight onto this student's link, flagged as an H.264
        // keyframe.
        link->sendPrepackedFrame(keyframe, true, true);
        return;
    }
    upstream->send(CommandMessage(linkDeps_.auth, CommandType::requestKeyframe, nodeID_, nodeName_));
    onUpstreamKeyframeRequest.emit();
}

void RelayEngine::handleKeyframeNeeded(const Link& link, std::uint64_t generation) {
    std::optional<std::string> movedID;
    {
        Lock lock(stateLock_);
        if (!isLive(generation)) return;
        auto it = downstreamPeers_.find(link.get());
        if (it == downstreamPeers_.end() || it->second.peer != link) return;
        auto& entry = it->second;
        // Every notice adds to congestionCount and sets needsIDR. The third one moves a
        // primary-tier student to secondary, but only when a secondary keyframe is cached.
        ++entry.congestionCount;
        entry.needsIDR = true;
        if (entry.tier == StreamTier::primary && entry.congestionCount >= congestionCountForSecondary &&
            keyframes_.has(StreamTier::secondary)) {
            entry.tier = StreamTier::secondary;
            movedID = entry.id;
        }
        ++counters_.congestedEvents;
    }
    if (movedID) log("RelayEngine 下游擁塞自動切換 StreamTier=secondary（peer=" + *movedID + "）");
}

void RelayEngine::setDownstreamTier(StreamTier tier, const std::optional<std::string>& peerID) {
    std::vector<std::pair<Link, net::PeerSendQueues::Message>> keyframes;
    {
        Lock lock(stateLock_);
        // Gated by isRunning_ rather than a generation.
        if (!isRunning_) return;
        // Only a call for all students sets the default tier.
        if (!peerID) defaultDownstreamTier_ = tier;
        const auto cached = keyframes_.keyframeOf(tier);
        for (auto& [key, entry] : downstreamPeers_) {
            if (peerID && entry.id != *peerID) continue;
            if (entry.tier == tier) continue;
            entry.tier = tier;
            entry.needsIDR = true;
            // Completed students on a changed tier get its cached keyframe right away and lose
            // needsIDR. The rest keep needsIDR, and the log below runs regardless.
            if (entry.handshakeCompleted && cached) {
                entry.needsIDR = false;
                ++counters_.cachedIDRsServed;
                keyframes.emplace_back(entry.peer, cached);
            }
        }
    }
    for (const auto& [peer, keyframe] : keyframes)
        peer->sendPrepackedFrame(keyframe, true, true);
    log("RelayEngine 套用 relayDegrade 切換 StreamTier=" + std::string(protocol::label(tier)) +
        "（target=" + peerID.value_or("all") + "）");
}

// ---- control messages ----

void RelayEngine::handleUpstreamControl(const CommandMessage& message, std::uint64_t generation) {
    switch (message.type()) {
    // This group goes to every completed student and is acted on locally too.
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
        forward(message, true);
        return;
    case CommandType::streamStart: {
        {
            Lock lock(stateLock_);
            if (!isLive(generation)) return;
            isUpstreamStreaming_ = true;
            // Without a payload, the mode defaults to unicast.
            upstreamStreamMode_ = message.payload().value_or("unicast");
        }
        forward(message, true);
        return;
    }
    case CommandType::streamStop: {
        {
            Lock lock(stateLock_);
            if (!isLive(generation)) return;
            isUpstreamStreaming_ = false;
            // The upstream media state is cleared before streamStop is passed down.
            clearUpstreamMediaState();
        }
        forward(message, true);
        return;
    }
    case CommandType::relayAssign:
        // Assignments go to handleAssignCommand with the same generation.
        handleAssignCommand(message, generation);
        return;
    case CommandType::relayDegrade: {
        auto degrade = RelayDegradePayload::decode(message.payload());
        if (!degrade) return;
        {
            Lock lock(stateLock_);
            // The lock is released before setDownstreamTier, which locks stateLock_ again itself.
            if (!isLive(generation)) return;
        }
        setDownstreamTier(degrade->targetTier, degrade->targetPeerID);
        return;
    }
    case CommandType::ping: {
        Link upstream;
        {
            Lock lock(stateLock_);
            if (!isLive(generation)) return;
            // With no completed student, the relay replies with its own pong carrying the ping's
            // payload. Otherwise the ping is passed down without local action.
            if (completedDownstreamCount() == 0) upstream = upstreamPeer_;
        }
        if (!upstream) {
            forward(message, false);
            return;
        }
        upstream->send(CommandMessage(linkDeps_.auth, CommandType::pong, nodeID_, nodeName_, message.payload()));
        return;
    }
    // These types are dropped, as are any types not listed, which simply fall out of the switch.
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
        return;
    }
}

// There is no generation check here. The counter grows by one per recipient.
void RelayEngine::forward(const CommandMessage& message, bool actLocally) {
    std::vector<Link> recipients;
    {
        Lock lock(stateLock_);
        for (const auto& [key, entry] : downstreamPeers_) {
            if (entry.handshakeCompleted) recipients.push_back(entry.peer);
        }
        counters_.controlMessagesForwarded += recipients.size();
    }
    for (const auto& peer : recipients)
        peer->send(message);
    if (actLocally) onUpstreamCommand.emit(message);
}

void RelayEngine::handleDownstreamControl(const Link& link, const CommandMessage& message, std::uint64_t generation) {
    switch (message.type()) {
    // These answers are relayed unchanged to the current upstream, and dropped when there is none.
    case CommandType::wipeResult:
    case CommandType::multicastProbeReport:
    case CommandType::pong:
    case CommandType::lockState: {
        Link upstream;
        {
            Lock lock(stateLock_);
            if (!isLive(generation) || !upstreamPeer_) return;
            ++counters_.controlMessagesForwarded;
            upstream = upstreamPeer_;
        }
        upstream->send(message);
        return;
    }
    // A student's keyframe request is served from the cache or passed upstream, rate-limited.
    case CommandType::requestKeyframe:
        serveKeyframeRequest(link, generation);
        return;
    // Every other type from a student is dropped.
    default:
        return;
    }
}

} // namespace tevorin::relay
