/*
 * Runs the student node's links on the main executor. start() brings up the advertiser, dials the
 * command line's upstream (unless the relay dials at launch) and follows Wi-Fi changes. Accepted
 * sockets are admitted on the advertiser's strand and registered on the main thread through
 * postGuarded; dialled upstream links go straight into connections_. connections_ holds teacher
 * links, audioPeers_ holds channels moved out of it, greetedChannels_ holds the addresses that may
 * hear the lock state, and explicitLinks_ holds dialled links; loss handlers prune all of them
 * through removeConnection. Entering relay mode ends every such link and hands accepting to the
 * relay controller.
 */
#include "core/LinkHub.hpp"

#include "core/DeviceIdentity.hpp"
#include "device/WiFiMonitor.hpp"
#include "diag/DiagLog.hpp"
#include "net/PeerAdvertiser.hpp"
#include "net/PeerConnection.hpp"
#include "net/PeerTransport.hpp"
#include "platform/GuardedWork.hpp"
#include "util/Text.hpp"

#include <algorithm>
#include <utility>

namespace tevorin::core {

using protocol::CommandMessage;
using protocol::CommandType;

// The constructor is private, so the hub is built with new inside a shared_ptr; without shared
// ownership, the weak_from_this calls in start() and in every callback would yield empty pointers.
std::shared_ptr<LinkHub> LinkHub::create(Dependencies dependencies, StudentLaunchOptions options) {
    return std::shared_ptr<LinkHub>(new LinkHub(std::move(dependencies), std::move(options)));
}

LinkHub::LinkHub(Dependencies dependencies, StudentLaunchOptions options)
    : deps_(std::move(dependencies)), options_(std::move(options)),
      helloDeviceName_(defaultDeviceName(options_.studentName)), linkAdmission_(deps_.linkDependencies.clock) {
    status_.deviceName = helloDeviceName_;
    status_.listeningPort = options_.port;
    // The monitor reads the real name on the worker and delivers it after start().
    if (deps_.wiFiMonitor != nullptr) status_.currentWiFiName = device::WiFiMonitor::kFallbackName;
    // The address is read once now and again on each Wi-Fi change; with no provider the field
    // stays empty.
    if (deps_.localIPAddress) status_.localIP = deps_.localIPAddress();
}

LinkHub::~LinkHub() = default;

// This only updates what the window shows; teachers learn of the lock through sendLockState.
void LinkHub::showLocked(bool locked) {
    status_.isLocked = locked;
    publish();
}

void LinkHub::start() {
    std::weak_ptr<LinkHub> weak = weak_from_this();
    auto main = deps_.linkDependencies.commandExecutor;
    // The relay starts before startService, so the role that startService reads from
    // status().isRelayMode is current. startService runs before the dial, so status_.listeningPort
    // already holds the bound port.
    deps_.relay.start();
    startService();
    // When dialAtLaunch returns false, the hub dials the upstream itself; dialLaunchUpstream still
    // does nothing without an endpoint or while relaying.
    if (!deps_.relay.dialAtLaunch(status_.listeningPort, relayAdmission())) dialLaunchUpstream();

    if (deps_.wiFiMonitor != nullptr) {
        // The Wi-Fi callback keeps only a weak pointer and posts the update to the main executor,
        // so status_ is written on the main thread only.
        subscriptions_.emplace_back(deps_.wiFiMonitor->onWiFiChange.connect([weak, main](const std::string& name) {
            platform::postGuarded(main, weak, [name](LinkHub& self) {
                self.status_.currentWiFiName = name;
                if (self.deps_.localIPAddress) self.status_.localIP = self.deps_.localIPAddress();
                self.publish();
            });
        }));
        // The monitor starts after the subscription exists, so its first delivered name is not
        // lost.
        deps_.wiFiMonitor->start();
    }
    publish();
}

void LinkHub::startService() {
    // The advertised role follows the relay's current mode; setRelayMode later changes it with
    // updateRole.
    const auto role =
        deps_.relay.status().isRelayMode ? protocol::PeerNodeRole::relay : protocol::PeerNodeRole::student;
    auto advertiser = std::make_unique<net::PeerAdvertiser>(deps_.linkDependencies.io, deps_.discovery,
                                                            status_.deviceName, options_.port, role, deviceID());
    // A socket given at launch is handed to the advertiser to listen on.
    if (options_.listeningSocket) advertiser->listenOn(options_.listeningSocket);
    std::weak_ptr<LinkHub> weak = weak_from_this();
    // Links accepted by this listener keep the security in force now, whatever changes later.
    listenerParameters_ = net::PeerTransport::webSocketParameters(deps_.linkDependencies.auth);
    // Links are accepted on the advertiser's strand: a busy main thread never delays a handshake.
    auto error = advertiser->start([weak](boost::asio::ip::tcp::socket socket) {
        // This runs on the advertiser's strand. If the hub is already gone, the socket is closed
        // here rather than left open.
        if (auto self = weak.lock()) {
            self->acceptPeerConnection(std::move(socket));
        } else {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    });
    // When the bound port differs from options_.port (for example, a launch port of 0), the shown
    // port and the relay's listen port both take the real one.
    if (!error) {
        if (auto port = advertiser->actualPort()) {
            status_.listeningPort = *port;
            deps_.relay.setListenPort(*port);
        }
    }
    // The port actually listened on, which differs from the launch port after a fallback.
    deps_.log.append("Tevorin 學生端已啟動：" + status_.deviceName + "（ID " + deviceID() + "，埠 " +
                     std::to_string(status_.listeningPort) + "）");
    // On failure the advertiser is destroyed at scope end and advertiser_ stays null, so
    // setRelayMode later skips updateRole. The start line above has already logged the launch
    // port.
    if (error) {
        deps_.log.append("公布服務啟動失敗: " + error.message());
        return;
    }
    advertiser_ = std::move(advertiser);
    deps_.log.append("正在監聽 " + std::string(net::PeerTransport::serviceType) +
                     "（role=" + std::string(protocol::rawValue(role)) + "）");
}

// Shared by accepted links (accepted true) and dialled links (false). Every handler captures only
// weak pointers, so a link's own signals hold neither the link nor the hub alive.
void LinkHub::installConnectionCallbacks(const std::shared_ptr<net::PeerConnection>& connection, bool accepted) {
    std::weak_ptr<LinkHub> weak = weak_from_this();
    std::weak_ptr<net::PeerConnection> weakConnection = connection;
    auto main = deps_.linkDependencies.commandExecutor;

    // Already on the main thread, delivered one link's share at a time.
    connection->onCommand.connect([weak, weakConnection](const CommandMessage& message) {
        auto self = weak.lock();
        auto link = weakConnection.lock();
        if (self && link && self->deps_.dispatch) self->deps_.dispatch(message, link);
    });
    // auth is captured by reference into deps_, while the ID and name are copies taken now, so
    // every pong from this link carries the name in force at install time.
    connection->answerPings([&auth = deps_.linkDependencies.auth, id = deviceID(),
                             name = status_.deviceName](std::optional<std::string> payload) {
        return CommandMessage(auth, CommandType::pong, id, name, std::move(payload));
    });
    deps_.media.attach(*connection);
    // The loss notice is posted to the main thread. If the link is already destroyed by then,
    // nothing happens. accepted picks the handler.
    connection->onConnectionLost.connect([weak, weakConnection, main, accepted] {
        platform::postGuarded(main, weak, [weakConnection, accepted](LinkHub& self) {
            auto link = weakConnection.lock();
            if (!link) return;
            if (accepted) {
                self.onAcceptedConnectionLost(link);
            } else {
                self.onExplicitConnectionLost(link);
            }
        });
    });
}

void LinkHub::acceptPeerConnection(boost::asio::ip::tcp::socket socket) {
    // In relay mode, sockets go to the relay engine instead, through the same admission.
    if (deps_.relay.isRelaying()) {
        acceptRelayConnection(std::move(socket));
        return;
    }
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    // When remote_endpoint fails (the peer is already gone), no admission is asked. A null ticket
    // from admit also refuses the socket.
    auto ticket = ec ? nullptr : linkAdmission_.admit(remote.address());
    if (!ticket) {
        // Over a cap, backing off, or already gone: closed before it costs anything more.
        socket.close(ec);
        return;
    }
    auto connection = net::PeerConnection::makeServer(deps_.linkDependencies, std::move(socket), listenerParameters_,
                                                      std::move(ticket));
    installConnectionCallbacks(connection, true);
    // Registered before start(), so its commands and its loss reach the main thread after it.
    platform::postGuarded(deps_.linkDependencies.commandExecutor, weak_from_this(),
                          [connection](LinkHub& self) { self.registerAcceptedConnection(connection); });
    connection->start();
    // This runs off the main thread, so the hello carries the constant helloDeviceName_ rather
    // than status_.deviceName.
    connection->send(CommandMessage::hello(deps_.linkDependencies.auth, protocol::PeerNodeRole::student, deviceID(),
                                           helloDeviceName_));
}

void LinkHub::registerAcceptedConnection(const std::shared_ptr<net::PeerConnection>& connection) {
    // Handlers are disconnected before close, so this never-registered link posts no loss notice.
    if (deps_.relay.status().isRelayMode) {
        // Accepted just before the switch to relay mode: student-side links end with it.
        connection->onConnectionLost.disconnectAll();
        connection->close();
        return;
    }
    connections_.push_back(connection);
    status_.connectionCount = static_cast<int>(connections_.size());
    deps_.log.append("教師已連線（" + std::to_string(status_.connectionCount) + " 台）");
    publish();
}

// Matches by CommandChannel address, so any caller's channel works; an address in none of the
// three lists changes nothing beyond recounting.
void LinkHub::removeConnection(const net::CommandChannel* connection) {
    std::erase(greetedChannels_, connection);
    std::erase_if(connections_,
                  [connection](const auto& c) { return static_cast<net::CommandChannel*>(c.get()) == connection; });
    std::erase_if(audioPeers_, [connection](const auto& c) { return c.get() == connection; });
    status_.connectionCount = static_cast<int>(connections_.size());
}

void LinkHub::onAcceptedConnectionLost(const std::shared_ptr<net::PeerConnection>& connection) {
    const net::CommandChannel* channel = connection.get();
    // Read before removeConnection, which also erases the channel from audioPeers_. An audio
    // channel's loss logs nothing and stops no stream.
    const bool wasAudio =
        std::any_of(audioPeers_.begin(), audioPeers_.end(), [channel](const auto& c) { return c.get() == channel; });
    removeConnection(channel);
    if (!wasAudio) {
        // Streams stop only with the last teacher link: with two teachers, one leaving keeps the
        // broadcast.
        if (connections_.empty() && deps_.media.status().isBroadcasting) deps_.media.stopAllStreams();
        deps_.log.append("教師連線已中斷");
    }
    publish();
}

void LinkHub::connectToExplicitUpstream(const std::string& host, std::uint16_t port) {
    const util::HostPort target{host, port};
    // Dialling our own listening port would only link the node to itself, so it is refused. The
    // host is escaped and bounded before it is logged.
    if (ExplicitLinkSet::isOwnListener(target, status_.listeningPort, deps_.ownHosts)) {
        deps_.log.append("已拒絕連往本機監聽埠的連線：" +
                         util::toText({text::escapeForLogLine(host, text::kMaxLoggedNetworkTextBytes), port}));
        return;
    }
    // An open link to the same host and port is reused; a closed one is replaced by a new dial.
    if (auto existing = explicitLinks_.find(target); existing && !existing->isClosedState()) {
        explicitUpstreamPeer_ = existing;
        return;
    }
    auto connection = deps_.openLink ? deps_.openLink(host, port)
                                     : net::PeerConnection::makeClient(deps_.linkDependencies, host, port);
    // When no link can be made, explicitUpstreamPeer_ keeps its previous value.
    if (!connection) return;
    installConnectionCallbacks(connection, false);
    // The oldest link goes; its loss notice removes it from the connection list.
    if (auto oldest = explicitLinks_.add(target, connection)) oldest->close();
    explicitUpstreamPeer_ = connection;
    // Dialled links skip admission and the posted registration, because this already runs on the
    // main thread.
    connections_.push_back(connection);
    status_.connectionCount = static_cast<int>(connections_.size());
    connection->start();
    connection->send(CommandMessage::hello(deps_.linkDependencies.auth, protocol::PeerNodeRole::student, deviceID(),
                                           status_.deviceName));
    publish();
}

void LinkHub::onExplicitConnectionLost(const std::shared_ptr<net::PeerConnection>& connection) {
    removeConnection(connection.get());
    explicitLinks_.remove(connection.get());
    if (explicitUpstreamPeer_ == connection) explicitUpstreamPeer_.reset();
    // Only the command line's upstream is redialled; other dialled links stay gone.
    if (launchUpstreamPeer_ == connection) {
        launchUpstreamPeer_.reset();
        scheduleUpstreamRedial();
    }
    if (connections_.empty() && deps_.media.status().isBroadcasting) deps_.media.stopAllStreams();
    publish();
}

void LinkHub::dialLaunchUpstream() {
    // launchUpstreamPeer_ takes whatever connectToExplicitUpstream left in explicitUpstreamPeer_:
    // a reused link, a new one, or the old value when nothing was opened.
    if (!options_.upstreamEndpoint || deps_.relay.isRelaying()) return;
    connectToExplicitUpstream(options_.upstreamEndpoint->host, options_.upstreamEndpoint->port);
    launchUpstreamPeer_ = explicitUpstreamPeer_;
    // Set at every dial, redials included, so the lasting check measures from the latest dial.
    launchUpstreamDialledAt_ = deps_.linkDependencies.clock.mediaSeconds();
}

void LinkHub::scheduleUpstreamRedial() {
    if (deps_.relay.isRelaying()) return;
    // Back-off trace: the first loss gives a delay of 1 s, and losses within 30 s of each dial
    // give 2, 4, 8, 16, then 30 thereafter. A link that lasted 30 s or more resets the delay to 0,
    // so the next loss logs again and waits 1 s.
    if (deps_.linkDependencies.clock.mediaSeconds() - launchUpstreamDialledAt_ >= kMaxUpstreamRedialSeconds)
        upstreamRedialDelay_ = 0;
    // One line per run of failures, not one per try.
    if (upstreamRedialDelay_ == 0) {
        deps_.log.append(
            "上行節點連線中斷，將自動重試：" +
            util::toText({text::escapeForLogLine(options_.upstreamEndpoint->host, text::kMaxLoggedNetworkTextBytes),
                          options_.upstreamEndpoint->port}));
    }
    upstreamRedialDelay_ = upstreamRedialDelay_ == 0 ? kFirstUpstreamRedialSeconds
                                                     : std::min(upstreamRedialDelay_ * 2, kMaxUpstreamRedialSeconds);
    // The timer is made on the first loss only, on the main executor.
    if (!upstreamRedialTimer_) upstreamRedialTimer_ = deps_.timers.makeTimer(deps_.linkDependencies.commandExecutor);
    // The pending callback holds only a weak pointer, so it cannot keep the hub alive.
    upstreamRedialTimer_->startOnce(upstreamRedialDelay_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->dialLaunchUpstream();
    });
}

// Only to links that greeted: a bare connection is nobody's teacher and learns nothing.
void LinkHub::sendLockState(const protocol::LockStatePayload& lockState) {
    // Works on a copy; guarded is true exactly when launch options carry a restart count, and
    // restarts is 0 otherwise.
    auto state = lockState;
    state.guarded = options_.guardRestarts.has_value();
    state.restarts = options_.guardRestarts.value_or(0);
    // Without a PIN the guard takes the student's word for an unlock: the teacher is told so.
    state.tamperResistant = state.guarded && deps_.linkDependencies.auth.isEnabled();
    const auto message = makeMessage(CommandType::lockState, state.encode());
    for (const auto& connection : connections_) {
        const auto* channel = static_cast<const net::CommandChannel*>(connection.get());
        // Closed links and links that never greeted are skipped. Audio channels are out of
        // connections_, so they never hear it.
        if (connection->isClosedState() ||
            std::find(greetedChannels_.begin(), greetedChannels_.end(), channel) == greetedChannels_.end())
            continue;
        connection->send(message);
    }
}

// Only links still in connections_ can qualify, so audio channels and unknown channels return
// false.
bool LinkHub::isUpstreamLink(const net::CommandChannel& channel) const {
    // PeerConnection is a CommandChannel: the same object, compared by its address as either.
    for (const auto& connection : connections_)
        if (static_cast<const net::CommandChannel*>(connection.get()) == &channel)
            return explicitLinks_.contains(connection.get()) || connection == explicitUpstreamPeer_;
    return false;
}

void LinkHub::sendKeyframeRequestToTeacher() {
    // Nothing is sent unless a broadcast is running; the message is built only when at least one
    // open link exists.
    if (!deps_.media.status().isBroadcasting) return;
    std::vector<std::shared_ptr<net::PeerConnection>> open;
    for (const auto& connection : connections_) {
        if (!connection->isClosedState()) open.push_back(connection);
    }
    if (open.empty()) return;
    const auto message = makeMessage(CommandType::requestKeyframe, std::nullopt);
    for (const auto& connection : open)
        connection->send(message);
}

void LinkHub::sendRepairRequest(const std::string& linkAddress, const protocol::MulticastRepairPayload& request) {
    for (const auto& connection : connections_) {
        // At most one request is sent: to the first open link whose remote address matches.
        if (connection->isClosedState() || connection->remoteAddress() != linkAddress) continue;
        connection->send(makeMessage(CommandType::multicastRepair, request.encode()));
        return;
    }
}

CommandMessage LinkHub::makeMessage(CommandType type, std::optional<std::string> payload) const {
    // Every outgoing message carries the link auth, the device ID and the current device name.
    return CommandMessage(deps_.linkDependencies.auth, type, deviceID(), status_.deviceName, std::move(payload));
}

void LinkHub::reply(net::CommandChannel& channel, CommandType type, std::optional<std::string> payload) {
    channel.send(makeMessage(type, std::move(payload)));
}

void LinkHub::markAudioChannel(const std::shared_ptr<net::CommandChannel>& channel) {
    const net::CommandChannel* raw = channel.get();
    // The channel leaves connections_, so it no longer counts as a teacher or hears the lock
    // state. Marking it twice adds it once.
    std::erase_if(connections_, [raw](const auto& c) { return static_cast<net::CommandChannel*>(c.get()) == raw; });
    status_.connectionCount = static_cast<int>(connections_.size());
    const bool known =
        std::any_of(audioPeers_.begin(), audioPeers_.end(), [raw](const auto& c) { return c.get() == raw; });
    if (!known) audioPeers_.push_back(channel);
    publish();
}

void LinkHub::markGreeted(const net::CommandChannel& channel) {
    // Idempotent: a repeated greeting leaves a single entry.
    if (std::find(greetedChannels_.begin(), greetedChannels_.end(), &channel) == greetedChannels_.end())
        greetedChannels_.push_back(&channel);
}

std::shared_ptr<net::CommandChannel> LinkHub::firstLink() const {
    // Null when there are no teacher links; otherwise the oldest one still listed.
    return connections_.empty() ? nullptr : std::shared_ptr<net::CommandChannel>(connections_.front());
}

// On an accepting strand.
void LinkHub::acceptRelayConnection(boost::asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    // Without a relay engine there is nothing to hand the socket to, so it is closed like a
    // refused one.
    auto ticket = ec || deps_.relay.engine() == nullptr ? nullptr : linkAdmission_.admit(remote.address());
    if (!ticket) {
        socket.close(ec);
        return;
    }
    deps_.relay.acceptConnection(std::move(socket), listenerParameters_, std::move(ticket));
}

RelayModeController::Admit LinkHub::relayAdmission() {
    // Same shape as the advertiser's accept callback: a socket arriving after the hub is gone is
    // closed.
    return [weak = weak_from_this()](boost::asio::ip::tcp::socket socket) {
        if (auto self = weak.lock()) {
            self->acceptRelayConnection(std::move(socket));
        } else {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    };
}

void LinkHub::setRelayDualDisplay(bool enabled) {
    deps_.relay.setDualDisplay(enabled);
}

// Loss handlers go first, so these closes log no lost teacher and stop no stream of their own.
void LinkHub::endStudentLinks() {
    // taken gathers the teacher links and those audio channels that are PeerConnections. Audio
    // channels of any other type are dropped from audioPeers_ without being closed.
    auto taken = std::exchange(connections_, {});
    greetedChannels_.clear(); // their links end here; a new link at the same address greets anew
    for (const auto& channel : std::exchange(audioPeers_, {})) {
        if (auto connection = std::dynamic_pointer_cast<net::PeerConnection>(channel)) taken.push_back(connection);
    }
    explicitLinks_ = {};
    explicitUpstreamPeer_.reset();
    launchUpstreamPeer_.reset();
    // Cancelling keeps a pending redial from dialling once relay mode is entered.
    if (upstreamRedialTimer_) upstreamRedialTimer_->cancel();
    status_.connectionCount = 0;
    for (const auto& connection : taken) {
        connection->onConnectionLost.disconnectAll();
        connection->close();
    }
}

void LinkHub::setRelayMode(bool enabled, std::optional<bool> dualDisplay) {
    if (dualDisplay) setRelayDualDisplay(*dualDisplay);
    // dualDisplay applies even when the mode is unchanged; a repeated request for the current mode
    // stops here.
    if (enabled == deps_.relay.status().isRelayMode) return;
    if (!enabled) {
        deps_.relay.leave();
        // Leaving relay mode restores no old links; the count reflects whatever is in
        // connections_, which is empty after endStudentLinks until new links arrive.
        status_.connectionCount = static_cast<int>(connections_.size());
        if (advertiser_) advertiser_->updateRole(protocol::PeerNodeRole::student, deviceID());
        deps_.log.append("已切回一般學生端模式");
        publish();
        return;
    }
    // Port trace: the launch port if nonzero, else 4477; a bound advertiser overrides both, so a
    // launch port of 0 bound as 51234 gives 51234.
    std::uint16_t port = options_.port != 0 ? options_.port : 4477;
    if (advertiser_) {
        if (auto actual = advertiser_->actualPort()) port = *actual;
    }
    status_.listeningPort = port;
    endStudentLinks();
    // With dual display on, the student's own streams keep playing through relay mode.
    if (!deps_.relay.status().isRelayDualDisplay) deps_.media.stopAllStreams();
    deps_.relay.enter(port, relayAdmission());
    if (advertiser_) advertiser_->updateRole(protocol::PeerNodeRole::relay, deviceID());
    deps_.log.append("已切換為中繼節點模式（port=" + std::to_string(port) + "）");
    publish();
}

} // namespace tevorin::core
