#include "core/CommandListener.hpp"

#include "core/DeviceIdentity.hpp"
#include "device/DeviceActions.hpp"
#include "device/WiFiMonitor.hpp"
#include "diag/DiagLog.hpp"
#include "multicast/MulticastGroup.hpp"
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

std::shared_ptr<CommandListener> CommandListener::create(Dependencies dependencies, StudentLaunchOptions options) {
    return std::shared_ptr<CommandListener>(new CommandListener(std::move(dependencies), std::move(options)));
}

CommandListener::CommandListener(Dependencies dependencies, StudentLaunchOptions options)
    : deps_(std::move(dependencies)), options_(std::move(options)),
      helloDeviceName_(defaultDeviceName(options_.studentName)), linkAdmission_(deps_.clock),
      messageBudget_(std::make_shared<net::MessageBudget>()) {
    state_.deviceName = helloDeviceName_;
    state_.listeningPort = options_.port;
    state_.isRelayMode = options_.isRelay;
    state_.isRelayDualDisplay = options_.relayDualDisplay;
    relayModeFlag_->store(options_.isRelay);
    dualDisplayFlag_->store(options_.relayDualDisplay);
    // The monitor reads the real name on the worker and delivers it after start().
    if (deps_.wiFiMonitor != nullptr) state_.currentWiFiName = device::WiFiMonitor::kFallbackName;
    if (deps_.localIPAddress) state_.localIP = deps_.localIPAddress();
}

CommandListener::~CommandListener() = default;

std::string CommandListener::deviceID() const {
    return resolveDeviceID(options_.studentName, deps_.preferences);
}

std::string CommandListener::multicastGroup() const {
    return multicast::configuredMulticastGroup(deps_.preferences);
}

void CommandListener::publish() {
    onStateChanged.emit(state_);
}

void CommandListener::appendLog(std::string text) {
    deps_.log.append(text);
}

void CommandListener::start() {
    std::weak_ptr<CommandListener> weak = weak_from_this();
    auto main = deps_.mainExecutor;

    subscriptions_.emplace_back(deps_.kiosk.onLockStateChanged.connect([weak, main](bool locked) {
        platform::postGuarded(main, weak, [locked](CommandListener& self) {
            self.state_.isLocked = locked;
            self.publish();
        });
    }));
    subscriptions_.emplace_back(
        deps_.kiosk.onLockStateReport.connect([weak, main](const protocol::LockStatePayload& lockState) {
            platform::postGuarded(main, weak, [lockState](CommandListener& self) { self.sendLockState(lockState); });
        }));
    subscriptions_.emplace_back(deps_.kiosk.onLog.connect([weak, main](const std::string& text) {
        platform::postGuarded(main, weak, [text](CommandListener& self) { self.appendLog(text); });
    }));

    if (deps_.relayControlQueue) createRelayEngine();
    if (options_.isRelay && relayEngine_) {
        relayEngine_->setListenPort(options_.port);
        relayEngine_->start();
    }

    startService();

    if (options_.isRelay && relayEngine_) {
        startSecondaryRelayAdvertiserIfNeeded();
        for (const auto& target : options_.downstreamEndpoints)
            relayEngine_->connectDownstream(target.host, target.port, std::nullopt, std::nullopt,
                                            protocol::StreamTier::primary);
        if (options_.upstreamEndpoint) {
            relayEngine_->connectUpstream(options_.upstreamEndpoint->host, options_.upstreamEndpoint->port);
        }
    } else {
        dialLaunchUpstream();
    }

    if (deps_.wiFiMonitor != nullptr) {
        subscriptions_.emplace_back(deps_.wiFiMonitor->onWiFiChange.connect([weak, main](const std::string& name) {
            platform::postGuarded(main, weak, [name](CommandListener& self) {
                self.state_.currentWiFiName = name;
                if (self.deps_.localIPAddress) self.state_.localIP = self.deps_.localIPAddress();
                self.publish();
            });
        }));
        deps_.wiFiMonitor->start();
    }
    publish();
}

void CommandListener::startService() {
    const auto role = state_.isRelayMode ? protocol::PeerNodeRole::relay : protocol::PeerNodeRole::student;
    auto advertiser = std::make_unique<net::PeerAdvertiser>(deps_.io, deps_.discovery, state_.deviceName, options_.port,
                                                            role, deviceID());
    std::weak_ptr<CommandListener> weak = weak_from_this();
    auto main = deps_.mainExecutor;
    // Links accepted by this listener keep the security in force now, whatever changes later.
    listenerParameters_ = net::PeerTransport::webSocketParameters(deps_.auth);
    helloDeviceID_ = deviceID();
    // Links are accepted on the advertiser's strand: a busy main thread never delays a handshake.
    auto error = advertiser->start([weak](boost::asio::ip::tcp::socket socket) {
        if (auto self = weak.lock()) {
            self->acceptPeerConnection(std::move(socket));
        } else {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    });
    if (!error) {
        if (auto port = advertiser->actualPort()) {
            state_.listeningPort = *port;
            if (relayEngine_) relayEngine_->setListenPort(*port);
        }
    }
    // The port actually listened on, which differs from the launch port after a fallback.
    appendLog("Tevorin 學生端已啟動：" + state_.deviceName + "（ID " + deviceID() + "，埠 " +
              std::to_string(state_.listeningPort) + "）");
    if (error) {
        appendLog("公布服務啟動失敗: " + error.message());
        return;
    }
    advertiser_ = std::move(advertiser);
    appendLog("正在監聽 " + std::string(net::PeerTransport::serviceType) +
              "（role=" + std::string(protocol::rawValue(role)) + "）");
}

void CommandListener::installConnectionCallbacks(const std::shared_ptr<net::PeerConnection>& connection,
                                                 bool accepted) {
    std::weak_ptr<CommandListener> weak = weak_from_this();
    std::weak_ptr<net::PeerConnection> weakConnection = connection;
    auto main = deps_.mainExecutor;

    // Already on the main thread, delivered one link's share at a time.
    connection->onCommand.connect([weak, weakConnection](const CommandMessage& message) {
        auto self = weak.lock();
        auto link = weakConnection.lock();
        if (self && link && self->deps_.dispatch) self->deps_.dispatch(message, link);
    });
    deps_.media.attach(*connection);
    connection->onConnectionLost.connect([weak, weakConnection, main, accepted] {
        platform::postGuarded(main, weak, [weakConnection, accepted](CommandListener& self) {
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

void CommandListener::acceptPeerConnection(boost::asio::ip::tcp::socket socket) {
    if (relayModeFlag_->load()) {
        acceptRelayConnection(std::move(socket));
        return;
    }
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    auto ticket = ec ? nullptr : linkAdmission_.admit(remote.address());
    if (!ticket) {
        // Over a cap, backing off, or already gone: closed before it costs anything more.
        socket.close(ec);
        return;
    }
    auto connection =
        net::PeerConnection::makeServer(linkDependencies(), std::move(socket), listenerParameters_, std::move(ticket));
    installConnectionCallbacks(connection, true);
    // Registered before start(), so its commands and its loss reach the main thread after it.
    platform::postGuarded(deps_.mainExecutor, weak_from_this(),
                          [connection](CommandListener& self) { self.registerAcceptedConnection(connection); });
    connection->start();
    connection->send(
        CommandMessage::hello(deps_.auth, protocol::PeerNodeRole::student, helloDeviceID_, helloDeviceName_));
}

void CommandListener::registerAcceptedConnection(const std::shared_ptr<net::PeerConnection>& connection) {
    if (state_.isRelayMode) {
        // Accepted just before the switch to relay mode: student-side links end with it.
        connection->onConnectionLost.disconnectAll();
        connection->close();
        return;
    }
    connections_.push_back(connection);
    state_.connectionCount = static_cast<int>(connections_.size());
    appendLog("教師已連線（" + std::to_string(state_.connectionCount) + " 台）");
    publish();
}

net::PeerConnection::Dependencies CommandListener::linkDependencies() const {
    return net::PeerConnection::Dependencies{
        deps_.io, deps_.mainExecutor, deps_.auth, deps_.clock, deps_.sharedExecutor, nullptr, messageBudget_};
}

void CommandListener::removeConnection(const net::CommandChannel* connection) {
    std::erase(greetedChannels_, connection);
    std::erase_if(connections_,
                  [connection](const auto& c) { return static_cast<net::CommandChannel*>(c.get()) == connection; });
    std::erase_if(audioPeers_, [connection](const auto& c) { return c.get() == connection; });
    state_.connectionCount = static_cast<int>(connections_.size());
}

void CommandListener::onAcceptedConnectionLost(const std::shared_ptr<net::PeerConnection>& connection) {
    const net::CommandChannel* channel = connection.get();
    const bool wasAudio =
        std::any_of(audioPeers_.begin(), audioPeers_.end(), [channel](const auto& c) { return c.get() == channel; });
    removeConnection(channel);
    if (!wasAudio) {
        if (connections_.empty() && deps_.media.status().isBroadcasting) stopAllStreams();
        appendLog("教師連線已中斷");
    }
    publish();
}

void CommandListener::connectToExplicitUpstream(const std::string& host, std::uint16_t port) {
    const util::HostPort target{host, port};
    if (ExplicitLinkSet::isOwnListener(target, state_.listeningPort, deps_.ownHosts)) {
        appendLog("已拒絕連往本機監聽埠的連線：" +
                  util::toText({text::escapeForLogLine(host, text::kMaxLoggedNetworkTextBytes), port}));
        return;
    }
    if (auto existing = explicitLinks_.find(target); existing && !existing->isClosedState()) {
        explicitUpstreamPeer_ = existing;
        return;
    }
    auto connection =
        deps_.openLink ? deps_.openLink(host, port) : net::PeerConnection::makeClient(linkDependencies(), host, port);
    if (!connection) return;
    installConnectionCallbacks(connection, false);
    // The oldest link goes; its loss notice removes it from the connection list.
    if (auto oldest = explicitLinks_.add(target, connection)) oldest->close();
    explicitUpstreamPeer_ = connection;
    connections_.push_back(connection);
    state_.connectionCount = static_cast<int>(connections_.size());
    connection->start();
    connection->send(CommandMessage::hello(deps_.auth, protocol::PeerNodeRole::student, deviceID(), state_.deviceName));
    publish();
}

void CommandListener::onExplicitConnectionLost(const std::shared_ptr<net::PeerConnection>& connection) {
    removeConnection(connection.get());
    explicitLinks_.remove(connection.get());
    if (explicitUpstreamPeer_ == connection) explicitUpstreamPeer_.reset();
    if (launchUpstreamPeer_ == connection) {
        launchUpstreamPeer_.reset();
        scheduleUpstreamRedial();
    }
    if (connections_.empty() && deps_.media.status().isBroadcasting) stopAllStreams();
    publish();
}

void CommandListener::dialLaunchUpstream() {
    if (!options_.upstreamEndpoint || relayModeFlag_->load()) return;
    connectToExplicitUpstream(options_.upstreamEndpoint->host, options_.upstreamEndpoint->port);
    launchUpstreamPeer_ = explicitUpstreamPeer_;
    launchUpstreamDialledAt_ = deps_.clock.mediaSeconds();
}

void CommandListener::scheduleUpstreamRedial() {
    if (relayModeFlag_->load()) return;
    if (deps_.clock.mediaSeconds() - launchUpstreamDialledAt_ >= kMaxUpstreamRedialSeconds) upstreamRedialDelay_ = 0;
    // One line per run of failures, not one per try.
    if (upstreamRedialDelay_ == 0) {
        appendLog(
            "上行節點連線中斷，將自動重試：" +
            util::toText({text::escapeForLogLine(options_.upstreamEndpoint->host, text::kMaxLoggedNetworkTextBytes),
                          options_.upstreamEndpoint->port}));
    }
    upstreamRedialDelay_ = upstreamRedialDelay_ == 0 ? kFirstUpstreamRedialSeconds
                                                     : std::min(upstreamRedialDelay_ * 2, kMaxUpstreamRedialSeconds);
    if (!upstreamRedialTimer_) upstreamRedialTimer_ = deps_.timers.makeTimer(deps_.mainExecutor);
    upstreamRedialTimer_->startOnce(upstreamRedialDelay_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->dialLaunchUpstream();
    });
}

void CommandListener::stopAllStreams() {
    deps_.media.stopAllStreams();
}

// Only to links that greeted: a bare connection is nobody's teacher and learns nothing.
void CommandListener::sendLockState(const protocol::LockStatePayload& lockState) {
    const auto message = makeMessage(CommandType::lockState, lockState.encode());
    for (const auto& connection : connections_) {
        const auto* channel = static_cast<const net::CommandChannel*>(connection.get());
        if (connection->isClosedState() ||
            std::find(greetedChannels_.begin(), greetedChannels_.end(), channel) == greetedChannels_.end())
            continue;
        connection->send(message);
    }
}

void CommandListener::sendKeyframeRequestToTeacher() {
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

CommandMessage CommandListener::makeMessage(CommandType type, std::optional<std::string> payload) const {
    return CommandMessage(deps_.auth, type, deviceID(), state_.deviceName, std::move(payload));
}

void CommandListener::reply(net::CommandChannel& channel, CommandType type, std::optional<std::string> payload) {
    channel.send(makeMessage(type, std::move(payload)));
}

void CommandListener::markAudioChannel(const std::shared_ptr<net::CommandChannel>& channel) {
    const net::CommandChannel* raw = channel.get();
    std::erase_if(connections_, [raw](const auto& c) { return static_cast<net::CommandChannel*>(c.get()) == raw; });
    state_.connectionCount = static_cast<int>(connections_.size());
    const bool known =
        std::any_of(audioPeers_.begin(), audioPeers_.end(), [raw](const auto& c) { return c.get() == raw; });
    if (!known) audioPeers_.push_back(channel);
    publish();
}

void CommandListener::markGreeted(const net::CommandChannel& channel) {
    if (std::find(greetedChannels_.begin(), greetedChannels_.end(), &channel) == greetedChannels_.end())
        greetedChannels_.push_back(&channel);
}

std::shared_ptr<net::CommandChannel> CommandListener::firstLink() const {
    return connections_.empty() ? nullptr : std::shared_ptr<net::CommandChannel>(connections_.front());
}

} // namespace tevorin::core
