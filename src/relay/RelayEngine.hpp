#pragma once
// A student machine acting as a relay node: one upstream link to the teacher (plus an optional
// audio-only link from it) and many downstream links to students. It classifies every link by
// its greeting, refuses loops, follows the teacher's assignments, re-sends the teacher's video,
// audio and control messages downstream without re-encoding, keeps the last keyframe of each
// stream tier for students that join or fall behind, and reports its figures periodically.
// The engine keeps the lifecycle and the peer registry; RelayGreeter sorts and answers new links,
// RelayForwarder is the data path, both over the same registry.
// Thread-safety: every public method is safe from any thread. All state sits under one lock (the
// shared RelayState's) that is never held while sending, closing, starting links, logging or
// emitting events. Commands and losses of every link, and the telemetry timer, run on the control
// queue; frames, audio and congestion notices arrive on the links' own queues.
#include "net/LinkAdmission.hpp"
#include "net/PeerConnection.hpp"
#include "platform/Clock.hpp"
#include "platform/Executor.hpp"
#include "platform/Timer.hpp"
#include "protocol/CommandMessage.hpp"
#include "protocol/StreamTier.hpp"
#include "relay/RelayForwarder.hpp"
#include "relay/RelayGreeter.hpp"
#include "relay/RelayState.hpp"
#include "relay/RelayTelemetrySnapshot.hpp"
#include "util/Signal.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::relay {

struct RelayAssignPayload;

class RelayEngine : public std::enable_shared_from_this<RelayEngine> {
    struct PrivateTag {};

public:
    using Link = RelayLink;
    // Dials host:port; in production PeerConnection::makeClient with the engine's link dependencies.
    using OpenLink = std::function<Link(const std::string& host, std::uint16_t port)>;

    struct Dependencies {
        std::string nodeID;
        std::string nodeName;
        double telemetryInterval = defaultTelemetryInterval;
        // "tevorin.relay.control": every link's command queue and the telemetry timer's queue.
        platform::ExecutorPtr controlQueue;
        // For the links the engine makes; their command executor is replaced by controlQueue.
        net::PeerConnection::Dependencies link;
        platform::TimerFactory& timers;
        const platform::Clock& clock;
        OpenLink openLink = nullptr; // none: PeerConnection::makeClient
    };

    static constexpr double defaultTelemetryInterval = 2.0;
    static constexpr double minimumTelemetryInterval = 0.2;
    static constexpr double cachedKeyframeInterval = RelayForwarder::cachedKeyframeInterval;
    static constexpr double upstreamKeyframeInterval = RelayForwarder::upstreamKeyframeInterval;
    static constexpr std::uint64_t congestionCountForSecondary = RelayForwarder::congestionCountForSecondary;
    // Links this node dials to students at once, pending or registered: an assignment cannot make
    // it open an unbounded number of connections.
    static constexpr std::size_t maxOutboundDownstreamLinks = 64;

    static std::shared_ptr<RelayEngine> create(Dependencies dependencies);
    RelayEngine(PrivateTag, Dependencies dependencies);
    ~RelayEngine();
    RelayEngine(const RelayEngine&) = delete;
    RelayEngine& operator=(const RelayEngine&) = delete;

    void start();
    void stop();
    void setListenPort(std::uint16_t port);

    // Wraps a socket accepted while in relay mode and greets it.
    void acceptConnection(boost::asio::ip::tcp::socket socket, net::TransportParameters parameters,
                          std::unique_ptr<net::LinkAdmission::Ticket> admission = nullptr);
    // An accepted link, not yet started; the engine starts it.
    void acceptPeer(const Link& link);
    void connectDownstream(const std::string& host, std::uint16_t port, const std::optional<std::string>& peerID,
                           const std::optional<std::string>& name, protocol::StreamTier tier);
    void connectUpstream(const std::string& host, std::uint16_t port);
    void removeDownstream(const std::string& id);
    // Also the operation behind a "relayDegrade" from upstream; no peer ID: every student and the default.
    void setDownstreamTier(protocol::StreamTier tier, const std::optional<std::string>& peerID);

    std::optional<std::string> currentUpstreamName() const;
    int cachedIDRCount() const;
    protocol::StreamTier currentDefaultTier() const;
    bool isUpstreamPeer(const Link& link) const;
    std::vector<DownstreamInfo> downstreamSnapshot() const;
    TelemetrySnapshot snapshotTelemetry() const;
    // The tier a downstream student is on, if it is registered.
    std::optional<protocol::StreamTier> downstreamTier(const std::string& id) const;

    // Control messages from upstream that were forwarded (control queue).
    util::Signal<const protocol::CommandMessage&> onUpstreamCommand;
    // Primary-tier "FZHV" frames for this node's own display (the upstream link's callback queue).
    util::Signal<const util::Bytes&> onLocalFrame;
    // "FZS2" packets for this node's own playback (the upstream links' audio callback queue).
    util::Signal<const util::Bytes&> onLocalRavivAvav;
    util::Signal<bool, int> onTopologyChanged; // upstream connected, downstream count
    util::Signal<const TelemetrySnapshot&> onTelemetry;
    util::Signal<> onUpstreamKeyframeRequest;
    util::Signal<const std::string&> onLog;

private:
    using Key = RelayState::Key;
    using Lock = std::unique_lock<std::mutex>;

    // Lifecycle and links (control queue unless noted).
    Link makeOutbound(const std::string& host, std::uint16_t port) const;
    void wireCallbacks(const Link& link, std::uint64_t generation);
    void startAndGreet(const Link& link);
    void detachAndClose(const Link& link);
    void forgetLossWatch(const Link& link);
    void handleCommand(const Link& link, const protocol::CommandMessage& message, std::uint64_t generation);
    void handleAssignCommand(const protocol::CommandMessage& message, std::uint64_t generation);
    void handleConnectionLost(const Link& link, std::uint64_t generation);
    void notifyTopologyChanged();
    void log(const std::string& line);
    void emitTelemetryIfRunning(std::uint64_t generation);

    const std::string nodeID_;
    const std::string nodeName_;
    const double telemetryInterval_;
    const platform::ExecutorPtr controlQueue_;
    const net::PeerConnection::Dependencies linkDeps_;
    platform::TimerFactory& timers_;
    const platform::Clock& clock_;
    const OpenLink openLink_;

    RelayState state_;
    RelayForwarder forwarder_;
    RelayGreeter greeter_;
    // Under state_'s lock too.
    std::unique_ptr<platform::Timer> telemetryTimer_;
    std::map<Key, util::Connection> lossWatches_; // one per wired link until its loss or its detaching
};

} // namespace tevorin::relay
