/*
 * Classifies each link by its first greeting and answers it, working on the shared RelayState.
 * handleGreeting sends an audio "hello" to handleAudioGreeting. It refuses a relay, or a link
 * carrying this node's own ID, as a loop. It sorts every other greeting into the teacher's
 * upstream slot or a downstream student entry. handleAcknowledgement promotes a student this node
 * dialled once it answers. Each handler checks the generation under the state mutex and releases
 * the lock before sending, closing, logging or notifying; new students are stored by
 * registerDownstream under the lock and greeted by sendWelcome after it.
 */
#include "relay/RelayGreeter.hpp"

#include "relay/RelayMessages.hpp"
#include "relay/RelayRegisterPayload.hpp"
#include "util/HostPort.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tevorin::relay {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;

namespace {

// Random UUID text, the ID given to a student that announces none and was not dialled with an
// expected one.
std::string newUUIDText() {
    return boost::uuids::to_string(boost::uuids::random_generator()());
}

// Turns an empty sender ID into nullopt, so upstreamID is left absent instead of holding an empty
// string that an ID-less sender would equal.
std::optional<std::string> nonEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The host a link's far end speaks from, without its port: a teacher that reconnects comes from
// the same one.
std::string hostOf(const RelayLink& link) {
    // When the address parses as host and port only the host is kept, otherwise the whole text is
    // used; either way it goes through util::normalizeHost before being compared.
    const auto address = link->remoteAddress();
    if (auto parsed = util::parseHostPort(address)) return util::normalizeHost(parsed->host);
    return util::normalizeHost(address);
}

} // namespace

// The state, auth and clock are held by reference and must outlive the greeter; the hooks are
// moved in and never reassigned.
RelayGreeter::RelayGreeter(Dependencies dependencies)
    : state_(dependencies.state), auth_(dependencies.auth), nodeID_(std::move(dependencies.nodeID)),
      nodeName_(std::move(dependencies.nodeName)), clock_(dependencies.clock), log_(std::move(dependencies.log)),
      forgetLossWatch_(std::move(dependencies.forgetLossWatch)),
      detachAndClose_(std::move(dependencies.detachAndClose)),
      notifyTopologyChanged_(std::move(dependencies.notifyTopologyChanged)),
      sendKeyframe_(std::move(dependencies.sendKeyframe)) {}

// The old audio link is swapped out under the lock but closed only after the lock is released,
// through detachAndClose_.
void RelayGreeter::handleAudioGreeting(const Link& link, const CommandMessage& message, std::uint64_t generation) {
    Link previous;
    {
        Lock lock(state_.mutex);
        // A handler queued before a stop or restart sees a stopped engine or another generation
        // and does nothing.
        if (!state_.isLive(generation)) return;
        // Only the registered teacher may open an audio link: anything arriving on it is played
        // and re-sent to every student. Its ID is no proof (every student hears it in
        // "streamStart"), so the link must also come from the teacher's own host.
        const bool fromTeacher = state_.isUpstreamConnected() && state_.upstreamID &&
                                 message.senderID() == *state_.upstreamID &&
                                 hostOf(link) == hostOf(state_.upstreamPeer);
        if (link == state_.upstreamPeer) return; // the control link is not also the audio link
        // A link counts as a student's if it is a registered downstream or a pending link this
        // node dialled out; a pending link that was accepted is not excluded by this test.
        const bool isStudentLink = findFor(state_.downstreamPeers, link) != state_.downstreamPeers.end() ||
                                   (findFor(state_.pendingPeers, link) != state_.pendingPeers.end() &&
                                    state_.pendingPeers[link.get()].isOutbound);
        // The refusal is not a loop rejection, so the link is closed without a loopRejectedAck;
        // closeRefusedPeer checks the generation again after this lock is dropped.
        if (!fromTeacher || isStudentLink) {
            lock.unlock();
            closeRefusedPeer(link, "RelayEngine 拒絕音訊通道（sender=" + message.senderName() + "）", false,
                             generation);
            return;
        }
        // An accepted link greeted as audio leaves the pending table and lives on only as
        // upstreamAudioPeer.
        if (auto it = findFor(state_.pendingPeers, link); it != state_.pendingPeers.end())
            state_.pendingPeers.erase(it);
        previous = std::exchange(state_.upstreamAudioPeer, link);
    }
    // When the teacher re-greets on its current audio link, previous equals link and nothing is
    // closed.
    if (previous && previous != link) detachAndClose_(previous);
    link->send(CommandMessage::helloAck(auth_, PeerNodeRole::relay, nodeID_, nodeName_));
}

void RelayGreeter::handleGreeting(const Link& link, const CommandMessage& message, std::uint64_t generation) {
    const bool isHello = message.type() == CommandType::hello;
    // Only a "hello" whose payload, trimmed and lower-cased, is exactly "audio" takes this path;
    // for example " Audio\n" qualifies.
    if (isHello && message.payload() && trimmedLower(*message.payload()) == "audio") {
        handleAudioGreeting(link, message, generation);
        return;
    }
    std::optional<PeerNodeRole> role;
    // A registration object or bare role word gives the role; if decode finds none, declaredRole
    // reads the payload as well, and no payload or unrecognised text leaves role empty.
    if (auto registration = RelayRegisterPayload::decode(message.payload(), message.senderID(), message.senderName()))
        role = registration->role;
    else
        role = declaredRole(message);
    // A peer announcing the relay role is refused as a loop, with a loopRejectedAck, before the
    // state is locked.
    if (role == PeerNodeRole::relay) {
        rejectAndCloseLoopPeer(link, "節點角色=relay sender=" + message.senderName(), generation);
        return;
    }
    // A greeting bearing this node's own ID is also refused as a loop; when no role was read the
    // log line says "self".
    if (!message.senderID().empty() && message.senderID() == nodeID_) {
        const std::string roleText = role ? std::string(protocol::rawValue(*role)) : "self";
        rejectAndCloseLoopPeer(link, "節點角色=" + roleText + " sender=" + message.senderName(), generation);
        return;
    }

    // The lock is held from here, and every branch that sends, closes, logs or notifies releases
    // it first.
    Lock lock(state_.mutex);
    if (!state_.isLive(generation)) return;
    auto pending = findFor(state_.pendingPeers, link);
    auto downstream = findFor(state_.downstreamPeers, link);
    const bool hasPending = pending != state_.pendingPeers.end();
    // pendingOutbound marks a link this node dialled, which may become a student but never the
    // teacher.
    const bool pendingOutbound = hasPending && pending->second.isOutbound;

    if (role == PeerNodeRole::teacher) {
        // The teacher re-greeting on its current upstream link only refreshes its non-empty ID and
        // name and is acknowledged again; nothing is replaced, logged or notified.
        if (state_.upstreamPeer == link) {
            if (!message.senderID().empty()) state_.upstreamID = message.senderID();
            if (!message.senderName().empty()) state_.upstreamName = message.senderName();
            lock.unlock();
            link->send(CommandMessage::helloAck(auth_, PeerNodeRole::relay, nodeID_, nodeName_));
            return;
        }
        // A registered student, or a link this node dialled to a student, never becomes the
        // teacher. While the upstream link lives (greeted, or dialled by this node and not greeted
        // yet) only the same teacher from the same host may replace it, as a reconnect does: the
        // teacher's ID alone is no proof, every student hears it in "streamStart".
        const bool liveUpstream = state_.isUpstreamConnected();
        // With no stored upstreamID reconnect is false, so a live upstream link whose teacher gave
        // no ID cannot be replaced.
        const bool reconnect = state_.upstreamID && message.senderID() == *state_.upstreamID &&
                               hostOf(link) == hostOf(state_.upstreamPeer);
        // Refused are a registered student, a dialled-out pending link, or any other claimant
        // while the upstream lives; with no live upstream any other link may become the teacher.
        if (downstream != state_.downstreamPeers.end() || pendingOutbound || (liveUpstream && !reconnect)) {
            lock.unlock();
            closeRefusedPeer(link, "RelayEngine 拒絕教師宣告（sender=" + message.senderName() + "）", false,
                             generation);
            return;
        }
        if (hasPending) state_.pendingPeers.erase(pending);
        // The old upstream link is swapped out here and closed only after unlocking.
        Link old = std::exchange(state_.upstreamPeer, link);
        // An empty sender ID leaves upstreamID absent; an empty name becomes "Teacher".
        state_.upstreamID = nonEmpty(message.senderID());
        state_.upstreamName = message.senderName().empty() ? std::string("Teacher") : message.senderName();
        // Copied while locked so the log line written after unlocking reads no shared state.
        const std::string name = *state_.upstreamName;
        lock.unlock();
        if (old && old != link) detachAndClose_(old);
        link->send(CommandMessage::helloAck(auth_, PeerNodeRole::relay, nodeID_, nodeName_));
        log_("RelayEngine 上游教師已註冊：" + name);
        notifyTopologyChanged_();
        return;
    }

    // Only an explicit student role, or no role at all on a dialled-out link or on a "hello", goes
    // on. Anything else is ignored with its pending entry left in place, for example a
    // "relayRegister" with an unreadable payload on an accepted link.
    if (!(role == PeerNodeRole::student || (!role && (pendingOutbound || isHello)))) return;
    if (link == state_.upstreamPeer) return; // the teacher's own link is never also a student
    // A registered student re-greeting only updates its name, if one is given, and is acknowledged
    // again; its tier and keyframe state stay as they were.
    if (downstream != state_.downstreamPeers.end()) {
        if (!message.senderName().empty()) downstream->second.name = message.senderName();
        lock.unlock();
        link->send(CommandMessage::helloAck(auth_, PeerNodeRole::relay, nodeID_, nodeName_));
        return;
    }
    DownstreamPeerEntry entry;
    entry.peer = link;
    // Identity falls back in order: the greeting's sender, then what was expected when dialling,
    // then a fresh UUID for the ID or "Student" for the name.
    entry.id = !message.senderID().empty()                ? message.senderID()
               : hasPending && pending->second.expectedID ? *pending->second.expectedID
                                                          : newUUIDText();
    entry.name = !message.senderName().empty()                ? message.senderName()
                 : hasPending && pending->second.expectedName ? *pending->second.expectedName
                                                              : std::string("Student");
    // An accepted link with no pending entry gets the node's default tier, and keeps isOutbound
    // false with no host or port.
    entry.tier = hasPending ? pending->second.tier : state_.defaultDownstreamTier;
    if (hasPending) {
        entry.isOutbound = pending->second.isOutbound;
        entry.host = pending->second.host;
        entry.port = pending->second.port;
        state_.pendingPeers.erase(pending);
    }
    const std::string name = entry.name;
    // registerDownstream runs under the lock, so the keyframe decision and the insert match the
    // registry the forwarder reads.
    const Welcome welcome = registerDownstream(link, std::move(entry));
    lock.unlock();
    // The ack goes out before the stream mode and the keyframe that sendWelcome sends.
    link->send(CommandMessage::helloAck(auth_, PeerNodeRole::relay, nodeID_, nodeName_));
    sendWelcome(link, welcome);
    log_("RelayEngine 下游節點已註冊：" + name);
    notifyTopologyChanged_();
}

// Only a pending link this node dialled is promoted; a helloAck on any other link is ignored. No
// ack is sent back, and the identity comes only from the expected values or the fallbacks.
void RelayGreeter::handleAcknowledgement(const Link& link, std::uint64_t generation) {
    Lock lock(state_.mutex);
    if (!state_.isLive(generation)) return;
    auto pending = findFor(state_.pendingPeers, link);
    if (pending == state_.pendingPeers.end() || !pending->second.isOutbound) return;
    DownstreamPeerEntry entry;
    entry.peer = link;
    entry.id = pending->second.expectedID ? *pending->second.expectedID : newUUIDText();
    entry.name = pending->second.expectedName ? *pending->second.expectedName : std::string("Student");
    entry.tier = pending->second.tier;
    entry.isOutbound = true;
    entry.host = pending->second.host;
    entry.port = pending->second.port;
    state_.pendingPeers.erase(pending);
    const std::string name = entry.name;
    const Welcome welcome = registerDownstream(link, std::move(entry));
    lock.unlock();
    sendWelcome(link, welcome);
    log_("RelayEngine 出站下游連線已就緒：" + name);
    notifyTopologyChanged_();
}

// Must be called holding state_.mutex. A cached starting keyframe for the entry's tier goes out
// with the welcome, and the entry is marked as not needing an IDR, stamped with the media clock
// and counted; with none, needsIDR is set so inter frames wait for the next keyframe.
RelayGreeter::Welcome RelayGreeter::registerDownstream(const Link& link, DownstreamPeerEntry entry) {
    Welcome welcome;
    entry.handshakeCompleted = true;
    entry.congestionCount = 0;
    if (auto cached = state_.keyframes.startingKeyframe(entry.tier)) {
        entry.needsIDR = false;
        entry.lastCachedIDRServedAt = clock_.mediaSeconds();
        ++state_.counters.cachedIDRsServed;
        welcome.keyframe = std::move(cached);
    } else {
        entry.needsIDR = true;
        entry.lastCachedIDRServedAt = 0;
    }
    // A stream mode is sent only while the teacher is streaming.
    if (state_.isUpstreamStreaming) welcome.streamMode = state_.upstreamStreamMode;
    // Assigning by raw pointer key replaces any row left by an older link at the same address.
    state_.downstreamPeers[link.get()] = std::move(entry);
    return welcome;
}

// Called after unlocking; streamStart goes out before the keyframe, the order Welcome describes.
void RelayGreeter::sendWelcome(const Link& link, const Welcome& welcome) {
    if (welcome.streamMode)
        link->send(CommandMessage(auth_, CommandType::streamStart, nodeID_, nodeName_, *welcome.streamMode));
    if (welcome.keyframe) sendKeyframe_(link, welcome.keyframe);
}

// Loop refusals are the only refusals that send a loopRejectedAck before closing.
void RelayGreeter::rejectAndCloseLoopPeer(const Link& link, const std::string& reason, std::uint64_t generation) {
    closeRefusedPeer(link, "RelayEngine 拒絕環路連線（" + reason + "）", true, generation);
}

void RelayGreeter::closeRefusedPeer(const Link& link, const std::string& logLine, bool loopRejected,
                                    std::uint64_t generation) {
    bool topologyChanged = false;
    {
        Lock lock(state_.mutex);
        // Once the engine has stopped or restarted, the state is left alone and the link is only
        // closed: no ack, no log, and the loss watch is not forgotten.
        if (!state_.isLive(generation)) {
            lock.unlock();
            link->close();
            return;
        }
        // The link is dropped as pending, as downstream and as upstream; only the last two count
        // as a topology change.
        if (auto it = findFor(state_.pendingPeers, link); it != state_.pendingPeers.end())
            state_.pendingPeers.erase(it);
        if (auto it = findFor(state_.downstreamPeers, link); it != state_.downstreamPeers.end()) {
            state_.downstreamPeers.erase(it);
            topologyChanged = true;
        }
        if (state_.upstreamPeer == link) {
            state_.upstreamPeer.reset();
            state_.upstreamID.reset();
            state_.upstreamName.reset();
            topologyChanged = true;
        }
    }
    forgetLossWatch_(link);
    if (loopRejected) {
        // sendAndClose lets the loop refusal reach the peer before the link shuts.
        link->sendAndClose(CommandMessage::loopRejectedAck(auth_, nodeID_, nodeName_));
    } else {
        link->close();
    }
    log_(logLine);
    if (topologyChanged) notifyTopologyChanged_();
}

} // namespace tevorin::relay
