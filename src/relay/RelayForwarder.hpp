#pragma once
// The relay's data path: the teacher's video, audio and control messages down to the students
// without re-encoding (one shared buffer per message for every send), the students' answers back
// up, keyframes on demand from the cache or the teacher, and the tier moves under congestion or
// on the teacher's word. The registry it reads is the engine's; it never adds or removes a link.
// Thread-safety: every method is safe from any thread; it takes the shared state's lock and
// never holds it while sending, logging or emitting events. Frames, audio and congestion notices
// arrive on the links' own queues, commands on the control queue.
#include "platform/Clock.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"
#include "relay/KeyframeFanout.hpp"
#include "relay/RelayState.hpp"
#include "util/Signal.hpp"

#include <functional>
#include <string>

namespace tevorin::relay {

class RelayForwarder {
public:
    using Link = RelayLink;

    struct Dependencies {
        RelayState& state; // the engine's; outlives the forwarder
        const protocol::ClassroomAuth& auth;
        std::string nodeID;
        std::string nodeName;
        const platform::Clock& clock;
        std::function<void(const std::string&)> log;
        // The engine's events this path raises; they outlive the forwarder.
        util::Signal<const protocol::CommandMessage&>& onUpstreamCommand;
        util::Signal<const util::Bytes&>& onLocalFrame;
        util::Signal<const util::Bytes&>& onLocalRavivAvav;
        util::Signal<>& onUpstreamKeyframeRequest;
    };

    static constexpr double cachedKeyframeInterval = 1.5;   // per downstream student
    static constexpr double upstreamKeyframeInterval = 2.0; // shared by all students
    static constexpr std::uint64_t congestionCountForSecondary = 3;

    explicit RelayForwarder(Dependencies dependencies);
    RelayForwarder(const RelayForwarder&) = delete;
    RelayForwarder& operator=(const RelayForwarder&) = delete;

    // `generation`: the engine's start the handler was wired in; a later one makes it inert.
    void handleUnicastFrame(const Link& source, util::Bytes inner, std::uint64_t generation);
    void handleTieredFrame(const Link& source, util::Bytes message, std::uint64_t generation);
    void handleRavivAvav(const Link& source, util::Bytes packet, std::uint64_t generation);
    void handleKeyframeNeeded(const Link& link, std::uint64_t generation);
    // Everything from upstream but the assignments, which change the registry.
    void handleUpstreamControl(const protocol::CommandMessage& message, std::uint64_t generation);
    void handleDownstreamControl(const Link& link, const protocol::CommandMessage& message, std::uint64_t generation);
    // No peer ID: every student and the default.
    void setDownstreamTier(protocol::StreamTier tier, const std::optional<std::string>& peerID);
    // A keyframe for one student (its welcome, a cached one on request or a tier change): it takes its
    // turn with the other keyframe copies, so a class joining at once is not served in one burst.
    void sendKeyframe(const Link& link, const net::PeerSendQueues::Message& keyframe);

private:
    using Lock = std::unique_lock<std::mutex>;

    void serveKeyframeRequest(const Link& link, std::uint64_t generation);
    // `actLocally`: this node acts on the message too (onUpstreamCommand).
    void forward(const protocol::CommandMessage& message, bool actLocally);

    RelayState& state_;
    const protocol::ClassroomAuth& auth_;
    const std::string nodeID_;
    const std::string nodeName_;
    const platform::Clock& clock_;
    const std::function<void(const std::string&)> log_;
    util::Signal<const protocol::CommandMessage&>& onUpstreamCommand_;
    util::Signal<const util::Bytes&>& onLocalFrame_;
    util::Signal<const util::Bytes&>& onLocalRavivAvav_;
    util::Signal<>& onUpstreamKeyframeRequest_;
    const std::shared_ptr<KeyframeFanout<Link>> fanout_ = KeyframeFanout<Link>::create();
};

} // namespace tevorin::relay
