// The listener's side of relay mode: switching modes, the engine's events, the secondary listener
// and the relay status the window shows.
#include "core/CommandListener.hpp"

#include "net/PeerAdvertiser.hpp"
#include "net/PeerTransport.hpp"
#include "platform/GuardedWork.hpp"

namespace tevorin::core {

using protocol::CommandType;

// Builds the relay engine and wires its signals. Local frames and audio go straight to the
// MediaRouter on the engine's thread. Upstream commands, topology changes, telemetry and log lines
// are posted to the main executor behind a weak reference to the listener. A missing openLink is
// passed as an empty OpenLink.
void CommandListener::createRelayEngine() {
    const auto id = deviceID();
    relayEngine_ = relay::RelayEngine::create(relay::RelayEngine::Dependencies{
        id, state_.deviceName, relay::RelayEngine::defaultTelemetryInterval, deps_.relayControlQueue,
        linkDependencies(), deps_.timers, deps_.clock,
        deps_.openLink ? relay::RelayEngine::OpenLink(deps_.openLink) : relay::RelayEngine::OpenLink(nullptr)});
    std::weak_ptr<CommandListener> weak = weak_from_this();
    auto main = deps_.mainExecutor;
    // Media for this node's own screen and speaker, on the engine's queues: only with dual display.
    std::weak_ptr<MediaRouter> media = deps_.media.weak_from_this();
    subscriptions_.emplace_back(
        relayEngine_->onLocalFrame.connect([flag = dualDisplayFlag_, media](const util::Bytes& data) {
            if (!flag->load()) return;
            if (auto m = media.lock()) m->playRelayedFrame(data);
        }));
    subscriptions_.emplace_back(
        relayEngine_->onLocalRavivAvav.connect([flag = dualDisplayFlag_, media](const util::Bytes& data) {
            if (!flag->load()) return;
            if (auto m = media.lock()) m->playRelayedAudio(data);
        }));
    subscriptions_.emplace_back(
        relayEngine_->onUpstreamCommand.connect([weak, main](const protocol::CommandMessage& m) {
            // Handled on the main thread, and dropped if the listener no longer exists when the
            // work runs.
            platform::postGuarded(main, weak, [m](CommandListener& self) { self.handleRelayUpstreamCommand(m); });
        }));
    subscriptions_.emplace_back(relayEngine_->onTopologyChanged.connect([weak, main](bool, int) {
        // A topology event carries no snapshot, so the refresh fetches fresh telemetry from the
        // engine.
        platform::postGuarded(main, weak, [](CommandListener& self) { self.refreshRelayPublishedState(std::nullopt); });
    }));
    subscriptions_.emplace_back(
        relayEngine_->onTelemetry.connect([weak, main](const relay::TelemetrySnapshot& snapshot) {
            platform::postGuarded(main, weak,
                                  [snapshot](CommandListener& self) { self.refreshRelayPublishedState(snapshot); });
        }));
    subscriptions_.emplace_back(relayEngine_->onLog.connect([weak, main](const std::string& text) {
        platform::postGuarded(main, weak, [text](CommandListener& self) { self.appendLog(text); });
    }));
}

// On an accepting strand.
void CommandListener::acceptRelayConnection(boost::asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    // The connection is refused when the peer address can't be read or no engine exists, and
    // admission itself may refuse by returning no ticket. An admitted ticket travels with the
    // socket into the engine.
    auto ticket = ec || !relayEngine_ ? nullptr : linkAdmission_.admit(remote.address());
    if (!ticket) {
        socket.close(ec);
        return;
    }
    relayEngine_->acceptConnection(std::move(socket), listenerParameters_, std::move(ticket));
}

void CommandListener::setRelayDualDisplay(bool enabled) {
    state_.isRelayDualDisplay = enabled;
    dualDisplayFlag_->store(enabled);
    // The state and flag change first, so the media callbacks stop passing frames. Switching dual
    // display off while relaying then stops the streams this node was showing.
    if (!enabled && state_.isRelayMode) stopAllStreams();
    publish();
}

void CommandListener::setRelayMode(bool enabled, std::optional<bool> dualDisplay) {
    // Dual display is applied even when the mode itself doesn't change; only then does an
    // unchanged mode return early.
    if (dualDisplay) setRelayDualDisplay(*dualDisplay);
    if (enabled == state_.isRelayMode) return;
    state_.isRelayMode = enabled;
    relayModeFlag_->store(enabled);
    // Leaving relay mode drops the secondary listener, stops the engine and zeroes the relay
    // counters. The connection count goes back to the direct connections, and the node advertises
    // as a student again.
    if (!enabled) {
        relayDownstreamAdvertiser_.reset();
        if (relayEngine_) relayEngine_->stop();
        state_.hasUpstreamConnection = false;
        state_.upstreamTeacherName.reset();
        state_.relayDownstreamCount = 0;
        state_.relayDownstreamNames.clear();
        state_.relayForwardedVideoCount = 0;
        state_.relayForwardedAudioCount = 0;
        state_.relayCachedIDRCount = 0;
        state_.connectionCount = static_cast<int>(connections_.size());
        if (advertiser_) advertiser_->updateRole(protocol::PeerNodeRole::student, deviceID());
        appendLog("已切回一般學生端模式");
        publish();
        return;
    }
    // Entering relay mode takes every direct connection, plus the audio peers that are
    // PeerConnections, so all of them get closed below. Explicit and launch upstream peers are
    // dropped and any upstream redial is cancelled.
    auto taken = std::exchange(connections_, {});
    greetedChannels_.clear(); // their links end here; a new link at the same address greets anew
    for (const auto& channel : std::exchange(audioPeers_, {})) {
        if (auto connection = std::dynamic_pointer_cast<net::PeerConnection>(channel)) taken.push_back(connection);
    }
    explicitLinks_ = {};
    explicitUpstreamPeer_.reset();
    launchUpstreamPeer_.reset();
    if (upstreamRedialTimer_) upstreamRedialTimer_->cancel();
    state_.connectionCount = 0;
    // Loss handlers go first, so these closes log no lost teacher and stop no stream of their own.
    for (const auto& connection : taken) {
        connection->onConnectionLost.disconnectAll();
        connection->close();
    }
    // With dual display the node keeps showing relayed streams, so its streams are left running.
    if (!state_.isRelayDualDisplay) stopAllStreams();
    // The configured port is used, else 4477, but the advertiser's actual bound port wins. For
    // example, option 0 with the advertiser bound to 5000 gives 5000.
    std::uint16_t port = options_.port != 0 ? options_.port : 4477;
    if (advertiser_) {
        if (auto actual = advertiser_->actualPort()) port = *actual;
    }
    state_.listeningPort = port;
    if (relayEngine_) {
        relayEngine_->setListenPort(port);
        relayEngine_->start();
    }
    if (advertiser_) advertiser_->updateRole(protocol::PeerNodeRole::relay, deviceID());
    startSecondaryRelayAdvertiserIfNeeded();
    refreshRelayPublishedState(std::nullopt);
    appendLog("已切換為中繼節點模式（port=" + std::to_string(port) + "）");
    publish();
}

void CommandListener::startSecondaryRelayAdvertiserIfNeeded() {
    // The secondary listener starts only in relay mode, with an engine and a nonzero relay port
    // that differs from the listening port, and only if none is running yet. Repeat calls are
    // therefore harmless; a relay port equal to 4477 while listening on 4477 opens nothing.
    if (!state_.isRelayMode || !relayEngine_ || !options_.relayPort || *options_.relayPort == 0 ||
        *options_.relayPort == state_.listeningPort || relayDownstreamAdvertiser_) {
        return;
    }
    auto advertiser =
        std::make_unique<net::PeerAdvertiser>(deps_.io, deps_.discovery, state_.deviceName + "-Downlink",
                                              *options_.relayPort, protocol::PeerNodeRole::relay, deviceID());
    std::weak_ptr<CommandListener> weak = weak_from_this();
    auto error = advertiser->start([weak, relayMode = relayModeFlag_](boost::asio::ip::tcp::socket socket) {
        auto self = weak.lock();
        // The relay-mode flag is checked per socket, because the advertiser can still hand over
        // connections after the mode is left; those are closed.
        if (self && relayMode->load()) {
            self->acceptRelayConnection(std::move(socket));
        } else {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    });
    // On failure no advertiser is kept, so a later call can try again.
    if (error) {
        appendLog("中繼次要監聽埠啟動失敗: " + error.message());
        return;
    }
    relayDownstreamAdvertiser_ = std::move(advertiser);
    appendLog("中繼次要監聽埠已啟動（port=" + std::to_string(*options_.relayPort) + "）");
}

void CommandListener::refreshRelayPublishedState(const std::optional<relay::TelemetrySnapshot>& snapshot) {
    if (!state_.isRelayMode || !relayEngine_) return;
    // The telemetry an event delivered is used as is; otherwise a fresh snapshot is taken.
    const auto telemetry = snapshot ? *snapshot : relayEngine_->snapshotTelemetry();
    const auto downstream = relayEngine_->downstreamSnapshot();
    state_.hasUpstreamConnection = telemetry.upstreamConnected;
    state_.upstreamTeacherName.reset();
    if (telemetry.upstreamConnected)
        state_.upstreamTeacherName = relayEngine_->currentUpstreamName().value_or("教師端");
    state_.relayDownstreamCount = static_cast<int>(telemetry.downstreamCount);
    state_.relayDownstreamNames.clear();
    for (const auto& entry : downstream)
        state_.relayDownstreamNames.push_back(entry.name);
    state_.relayForwardedVideoCount = telemetry.videoFramesForwarded;
    state_.relayForwardedAudioCount = telemetry.audioPacketsForwarded;
    state_.relayCachedIDRCount = relayEngine_->cachedIDRCount();
    // In relay mode the connection count reflects only the upstream link: 1 or 0.
    state_.connectionCount = telemetry.upstreamConnected ? 1 : 0;
    publish();
}

// A relay with dual display also obeys what it forwards; without it, it only forwards.
void CommandListener::handleRelayUpstreamCommand(const protocol::CommandMessage& message) {
    // Relayed commands are obeyed only in relay mode with dual display, and only when a dispatcher
    // is set.
    if (!state_.isRelayMode || !state_.isRelayDualDisplay || !deps_.dispatchRelayed) return;
    deps_.dispatchRelayed(message);
}

} // namespace tevorin::core
