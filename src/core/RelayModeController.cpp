/*
 * Owns a node's relay mode: the relay engine, the secondary downlink listener and the RelayStatus
 * it publishes. The constructor seeds the status and the two shared flags from the options.
 * start() creates the engine only when a relay control queue exists and runs it at launch in relay
 * mode, after which dialAtLaunch() opens the configured links. enter() and leave() switch modes at
 * run time. Engine events are posted to the main executor and folded in by refresh(), while local
 * media reaches the MediaRouter on the engine's thread, gated by the dual-display flag.
 */
#include "core/RelayModeController.hpp"

#include "net/PeerAdvertiser.hpp"
#include "platform/GuardedWork.hpp"

namespace tevorin::core {

std::shared_ptr<RelayModeController> RelayModeController::create(Dependencies dependencies) {
    return std::shared_ptr<RelayModeController>(new RelayModeController(std::move(dependencies)));
}

RelayModeController::RelayModeController(Dependencies dependencies) : deps_(std::move(dependencies)) {
    status_.isRelayMode = deps_.options.isRelay;
    status_.isRelayDualDisplay = deps_.options.relayDualDisplay;
    // The atomic flags mirror the status for callbacks that run off the main thread.
    relayModeFlag_->store(deps_.options.isRelay);
    dualDisplayFlag_->store(deps_.options.relayDualDisplay);
}

RelayModeController::~RelayModeController() = default;

void RelayModeController::createEngine() {
    // The engine's clock is the one the links use.
    engine_ = relay::RelayEngine::create(relay::RelayEngine::Dependencies{
        .nodeID = deps_.deviceID,
        .nodeName = deps_.deviceName,
        .telemetryInterval = relay::RelayEngine::defaultTelemetryInterval,
        .controlQueue = deps_.relayControlQueue,
        .link = deps_.linkDependencies,
        .timers = deps_.timers,
        .clock = deps_.linkDependencies.clock,
        .openLink = deps_.openLink,
    });
    std::weak_ptr<RelayModeController> weak = weak_from_this();
    auto main = deps_.mainExecutor;
    // Media for this node's own screen and speaker, on the engine's queues: only with dual display.
    std::weak_ptr<MediaRouter> media = deps_.media.weak_from_this();
    subscriptions_.emplace_back(
        engine_->onLocalFrame.connect([flag = dualDisplayFlag_, media](const util::Bytes& data) {
            if (!flag->load()) return;
            if (auto m = media.lock()) m->playRelayedFrame(data);
        }));
    subscriptions_.emplace_back(
        engine_->onLocalRavivAvav.connect([flag = dualDisplayFlag_, media](const util::Bytes& data) {
            if (!flag->load()) return;
            if (auto m = media.lock()) m->playRelayedAudio(data);
        }));
    // A relay with dual display also obeys what it forwards; without it, it only forwards.
    subscriptions_.emplace_back(engine_->onUpstreamCommand.connect([weak, main](const protocol::CommandMessage& m) {
        platform::postGuarded(main, weak, [m](RelayModeController& self) {
            // The mode is checked when the posted work runs, not when the signal fired, so a mode
            // change in between is honoured.
            if (self.status_.isRelayMode && self.status_.isRelayDualDisplay && self.deps_.obeyRelayed)
                self.deps_.obeyRelayed(m);
        });
    }));
    subscriptions_.emplace_back(engine_->onTopologyChanged.connect([weak, main](bool, int) {
        // No snapshot comes with a topology change, so refresh() asks the engine for one.
        platform::postGuarded(main, weak, [](RelayModeController& self) { self.refresh(std::nullopt); });
    }));
    subscriptions_.emplace_back(engine_->onTelemetry.connect([weak, main](const relay::TelemetrySnapshot& snapshot) {
        platform::postGuarded(main, weak, [snapshot](RelayModeController& self) { self.refresh(snapshot); });
    }));
    subscriptions_.emplace_back(engine_->onLog.connect([weak, main](const std::string& text) {
        platform::postGuarded(main, weak, [text](RelayModeController& self) { self.deps_.log.append(text); });
    }));
}

void RelayModeController::start() {
    // Without a control queue there is no engine. Later engine calls then do nothing, and
    // acceptConnection closes every socket.
    if (deps_.relayControlQueue) createEngine();
    if (deps_.options.isRelay && engine_) {
        engine_->setListenPort(deps_.options.port);
        engine_->start();
    }
}

bool RelayModeController::dialAtLaunch(std::uint16_t listeningPort, Admit admit) {
    // Returns false, dialing nothing, unless the node launched as a relay and has an engine.
    if (!deps_.options.isRelay || !engine_) return false;
    startSecondaryAdvertiserIfNeeded(listeningPort, std::move(admit));
    for (const auto& target : deps_.options.downstreamEndpoints)
        engine_->connectDownstream(target.host, target.port, std::nullopt, std::nullopt, protocol::StreamTier::primary);
    if (deps_.options.upstreamEndpoint)
        engine_->connectUpstream(deps_.options.upstreamEndpoint->host, deps_.options.upstreamEndpoint->port);
    return true;
}

void RelayModeController::setListenPort(std::uint16_t port) {
    if (engine_) engine_->setListenPort(port);
}

// On an accepting strand.
void RelayModeController::acceptConnection(boost::asio::ip::tcp::socket socket,
                                           const net::TransportParameters& parameters,
                                           std::unique_ptr<net::LinkAdmission::Ticket> ticket) {
    // The socket is closed, and the ticket is released when the parameter goes out of scope.
    if (!engine_) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    engine_->acceptConnection(std::move(socket), parameters, std::move(ticket));
}

void RelayModeController::setDualDisplay(bool enabled) {
    status_.isRelayDualDisplay = enabled;
    dualDisplayFlag_->store(enabled);
    // Turning dual display off while relaying stops the streams this node was showing, through the
    // media router.
    if (!enabled && status_.isRelayMode) deps_.media.stopAllStreams();
    publish();
}

void RelayModeController::enter(std::uint16_t port, Admit admit) {
    // The mode is set before the secondary listener is attempted, because that attempt returns
    // early unless relay mode is on.
    status_.isRelayMode = true;
    relayModeFlag_->store(true);
    if (engine_) {
        engine_->setListenPort(port);
        engine_->start();
    }
    startSecondaryAdvertiserIfNeeded(port, std::move(admit));
    refresh(std::nullopt);
    publish();
}

void RelayModeController::leave() {
    status_.isRelayMode = false;
    relayModeFlag_->store(false);
    // The secondary listener is dropped before the engine stops, so it hands over no more sockets.
    downstreamAdvertiser_.reset();
    if (engine_) engine_->stop();
    // Only the dual-display setting survives leaving; every other status field returns to its
    // default.
    const bool dualDisplay = status_.isRelayDualDisplay;
    status_ = RelayStatus{};
    status_.isRelayDualDisplay = dualDisplay;
    publish();
}

void RelayModeController::startSecondaryAdvertiserIfNeeded(std::uint16_t listeningPort, Admit admit) {
    const auto& relayPort = deps_.options.relayPort;
    // Nothing starts unless relay mode is on, an engine exists and a nonzero relay port differs
    // from the listening port, or if a listener already runs. A repeat call is therefore harmless.
    if (!status_.isRelayMode || !engine_ || !relayPort || *relayPort == 0 || *relayPort == listeningPort ||
        downstreamAdvertiser_) {
        return;
    }
    auto advertiser = std::make_unique<net::PeerAdvertiser>(deps_.linkDependencies.io, deps_.discovery,
                                                            deps_.deviceName + "-Downlink", *relayPort,
                                                            protocol::PeerNodeRole::relay, deps_.deviceID);
    // A listening socket prepared in the options is used instead of a new one.
    if (deps_.options.relayListeningSocket) advertiser->listenOn(deps_.options.relayListeningSocket);
    auto error =
        advertiser->start([admit = std::move(admit), relayMode = relayModeFlag_](boost::asio::ip::tcp::socket socket) {
            // A socket goes to admit only while relay mode is on and an admit callback exists;
            // otherwise it is closed.
            if (relayMode->load() && admit) {
                admit(std::move(socket));
            } else {
                boost::system::error_code ignored;
                socket.close(ignored);
            }
        });
    // A failure is logged and no advertiser is kept, so a later call may retry.
    if (error) {
        deps_.log.append("中繼次要監聽埠啟動失敗: " + error.message());
        return;
    }
    downstreamAdvertiser_ = std::move(advertiser);
    deps_.log.append("中繼次要監聽埠已啟動（port=" + std::to_string(*relayPort) + "）");
}

void RelayModeController::refresh(const std::optional<relay::TelemetrySnapshot>& snapshot) {
    // Events arriving after leave() are ignored, so they can't repopulate the cleared status.
    if (!status_.isRelayMode || !engine_) return;
    const auto telemetry = snapshot ? *snapshot : engine_->snapshotTelemetry();
    const auto downstream = engine_->downstreamSnapshot();
    status_.hasUpstreamConnection = telemetry.upstreamConnected;
    status_.upstreamTeacherName.reset();
    // An upstream with no known name is shown as the teacher.
    if (telemetry.upstreamConnected) status_.upstreamTeacherName = engine_->currentUpstreamName().value_or("教師端");
    status_.relayDownstreamCount = static_cast<int>(telemetry.downstreamCount);
    status_.relayDownstreamNames.clear();
    for (const auto& entry : downstream)
        status_.relayDownstreamNames.push_back(entry.name);
    status_.relayForwardedVideoCount = telemetry.videoFramesForwarded;
    status_.relayForwardedAudioCount = telemetry.audioPacketsForwarded;
    status_.relayCachedIDRCount = engine_->cachedIDRCount();
    publish();
}

} // namespace tevorin::core
