/*
 * Builds every student component in dependency order, wires them together through callbacks, and
 * leaves start() to bring them up. Components built early reach later ones, such as the link hub
 * and the dispatcher, only through lambdas that test the pointer, because those members are still
 * empty while the earlier ones are built. The relay controller and the hub are built over one set
 * of link dependencies, so they share its strand and message budget. Callbacks handed to the video
 * pipeline hold weak pointers, so decode work left on its strand finds nothing instead of a
 * destroyed sink or player.
 */
#include "core/StudentNode.hpp"

#include "core/DeviceIdentity.hpp"
#include "net/MessageBudget.hpp"
#include "platform/GuardedWork.hpp"
#include "platform/HostName.hpp"
#include "video/H264Decoder.hpp"
#include "video/JpegDecoder.hpp"

namespace tevorin::core {

// inputs is moved into inputs_ first, as it is the first member declared, so every later
// initializer reads inputs_ and never the moved-from parameter. Members are built in declaration
// order, which this list follows.
StudentNode::StudentNode(Inputs inputs)
    : inputs_(std::move(inputs)),
      deviceID_(resolveDeviceID(inputs_.options.studentName, *inputs_.platform.preferences)),
      deviceName_(defaultDeviceName(inputs_.options.studentName)),
      auth_(inputs_.options.classroom, inputs_.platform.preferences.get(), inputs_.clock),
      kioskConfig_(*inputs_.platform.preferences, inputs_.platform.guard.get()),
      quitGuard_(inputs_.quitPrompter, inputs_.isSystemPowerOff),
      frames_(video::BroadcastFrameSink::create(inputs_.mainExecutor)),
      deviceWorker_(inputs_.blockingRuntime.makeStrand("tevorin.device.worker")),
      brightness_(inputs_.platform.brightness.get()), deviceActions_(std::make_unique<device::DeviceActions>([this] {
          // This immediately invoked lambda builds the default actions and then gives them the
          // brightness manager, which already exists because it is declared before deviceActions_.
          auto actions = device::DeviceActions::withDefaultFolders(
              inputs_.platform.power, inputs_.platform.processes, inputs_.mainExecutor, deviceWorker_,
              // Main thread.
              [this](const std::string& line) { log_.append(line); });
          actions.brightness = &brightness_;
          return actions;
      }())),
      keepAlive_(inputs_.platform.inhibitor, deviceWorker_),
      wiFiMonitor_(inputs_.platform.network, inputs_.timers, inputs_.mainExecutor, deviceWorker_),
      kiosk_(inputs_.makeKiosk(KioskParts{kioskConfig_, keepAlive_, deviceWorker_})) {
    // Once the sink or player is gone, the providers return neutral values (generation 0, no audio
    // clock) and decoded images are dropped.
    std::weak_ptr<audio::RavivAvavPlayerControl> weakPlayer = inputs_.media.ravivAvavPlayer;
    std::weak_ptr<video::BroadcastFrameSink> weakFrames = frames_;
    videoPipeline_ = video::StudentVideoPipeline::create({
        .decodeQueue = inputs_.runtime.makeStrand("tevorin.student.videodecode"),
        .decoder = std::make_shared<video::H264Decoder>(),
        .stillImageDecoder = std::make_shared<video::JpegDecoder>(),
        .multicastVideo = inputs_.media.multicastVideo,
        .clock = inputs_.clock,
        .timers = inputs_.timers,
        .deliveryGenerationProvider = [weakFrames]() -> std::uint64_t {
            auto frames = weakFrames.lock();
            return frames ? frames->currentDeliveryGeneration() : 0;
        },
        .audioClockProvider = [weakPlayer]() -> std::optional<std::uint64_t> {
            auto player = weakPlayer.lock();
            return player ? player->currentAudioClockUs() : std::nullopt;
        },
        .onDecodedImage =
            [weakFrames](video::DecodedImage image, std::uint64_t generation) {
                if (auto frames = weakFrames.lock()) frames->deliverDecodedImage(std::move(image), generation);
            },
    });

    media_ = MediaRouter::create({
        .mainExecutor = inputs_.mainExecutor,
        .log = log_,
        .preferences = *inputs_.platform.preferences,
        .keepAlive = keepAlive_,
        .frames = *frames_,
        .videoPipeline = videoPipeline_,
        .ravivAvavPlayer = inputs_.media.ravivAvavPlayer,
        .audioPlayer = inputs_.media.audioPlayer,
        .multicastAudio = inputs_.media.multicastAudio,
        .multicastVideo = inputs_.media.multicastVideo,
        // Main thread; the hub is gone only while the node is being torn down.
        .requestKeyframe =
            [this] {
                if (links_) links_->sendKeyframeRequestToTeacher();
            },
        .streamKeyFor = [this](std::string_view nonce) { return auth_.streamKey(nonce); },
        .requestRepair =
            [this](const std::string& linkAddress, const multicast::RepairRequest& request) {
                if (links_) links_->sendRepairRequest(linkAddress, request);
            },
    });
    probe_ = MulticastProbeController::create({
        .mainExecutor = inputs_.mainExecutor,
        .clock = inputs_.clock,
        .timers = inputs_.timers,
        .preferences = *inputs_.platform.preferences,
        .log = log_,
        .receiver = inputs_.media.probeReceiver,
        .makeMessage =
            [this](protocol::CommandType type, std::optional<std::string> payload) {
                return protocol::CommandMessage(auth_, type, deviceID_, deviceName_, std::move(payload));
            },
    });
    updates_ = UpdateController::create({
        .mainExecutor = inputs_.mainExecutor,
        .blockingExecutor = deviceWorker_,
        .log = log_,
        .checker = makeUpdateChecker(),
        .installFolder = inputs_.installFolder,
        .terminateApplication = inputs_.terminateApplication,
        .guard = inputs_.platform.guard,
        .timers = &inputs_.timers,
    });

    // This one value is copied into both the relay controller and the hub. Both copies hold the
    // same shared strand and the same MessageBudget instance.
    const net::PeerConnection::Dependencies linkDependencies{
        .io = inputs_.runtime.context(),
        .commandExecutor = inputs_.mainExecutor,
        .auth = auth_,
        .clock = inputs_.clock,
        .sharedExecutor = inputs_.runtime.makeStrand("tevorin.shared"),
        .timers = nullptr,
        .messageBudget = std::make_shared<net::MessageBudget>(),
    };
    // Built before the hub, which takes it by reference as .relay. relayControlQueue is always set
    // here, so this node can always relay.
    relay_ = RelayModeController::create({
        .mainExecutor = inputs_.mainExecutor,
        .relayControlQueue = inputs_.runtime.makeStrand("tevorin.relay.control"),
        .linkDependencies = linkDependencies,
        .timers = inputs_.timers,
        .discovery = *inputs_.platform.discovery,
        .log = log_,
        .media = *media_,
        .openLink = nullptr,
        // Main thread; the dispatcher goes before the relay controller.
        .obeyRelayed =
            [this](const protocol::CommandMessage& message) {
                if (dispatcher_) dispatcher_->handleRelayed(message);
            },
        .deviceID = deviceID_,
        .deviceName = deviceName_,
        .options = inputs_.options,
    });
    // The network service pointer is captured by value, so localIPAddress and ownHosts do not
    // reach through this.
    auto network = inputs_.platform.network;
    links_ = LinkHub::create(
        {
            .linkDependencies = linkDependencies,
            .timers = inputs_.timers,
            .discovery = *inputs_.platform.discovery,
            .log = log_,
            .deviceID = deviceID_,
            .wiFiMonitor = &wiFiMonitor_,
            .localIPAddress = [network] { return device::WiFiMonitor::getLocalIPAddress(*network); },
            .media = *media_,
            .relay = *relay_,
            // Main thread; the dispatcher goes before the hub.
            .dispatch =
                [this](const protocol::CommandMessage& message, const std::shared_ptr<net::CommandChannel>& channel) {
                    if (dispatcher_) dispatcher_->handle(message, channel);
                },
            .openLink = nullptr,
            .ownHosts =
                [network] {
                    // The hosts are the interface addresses, then, when a display name is known,
                    // that name and the name with ".local". For example, "lab-3" adds "lab-3" and
                    // "lab-3.local".
                    auto hosts = network->ownAddresses();
                    if (auto name = platform::hostDisplayName()) {
                        hosts.push_back(*name);
                        hosts.push_back(*name + ".local");
                    }
                    return hosts;
                },
        },
        inputs_.options);
    // Built last, over references to almost every component. Because it is declared after the hub
    // and the relay controller, it is destroyed before them, which the dispatcher_ checks in their
    // lambdas rely on.
    dispatcher_ = CommandDispatcher::create({
        .mainExecutor = inputs_.mainExecutor,
        .blockingExecutor = deviceWorker_,
        .timers = inputs_.timers,
        .log = log_,
        .kiosk = *kiosk_,
        .kioskConfig = kioskConfig_,
        .quitGuard = quitGuard_,
        .device = *deviceActions_,
        .links = *links_,
        .streams = *media_,
        .probe = *probe_,
        .terminateApplication = inputs_.terminateApplication,
    });
}

StudentNode::~StudentNode() {
    // Packets still queued for decoding are then skipped at once instead of decoded on the way out:
    // the pool's strands run what they hold even after the runtime is told to stop.
    videoPipeline_->stop();
    // The destructor body runs before any member is destroyed, so the monitor stops while the hub
    // that holds a pointer to it still exists.
    wiFiMonitor_.stop();
}

// The order is media, then kiosk subscriptions, then the hub, then the update check. Assigning
// kioskSubscriptions_ replaces any connections from an earlier call.
void StudentNode::start() {
    media_->start();
    kioskSubscriptions_ = followKiosk(*kiosk_, links_, log_, inputs_.mainExecutor);
    links_->start();
    updates_->checkForUpdates();
}

std::vector<util::ScopedConnection> StudentNode::followKiosk(kiosk::KioskController& kiosk,
                                                             const std::shared_ptr<LinkHub>& links, InAppLog& log,
                                                             const platform::ExecutorPtr& main) {
    // Each handler copies its argument into the posted work, which runs on main only while the hub
    // still lives. The hub is held weakly, so these subscriptions never keep it alive.
    std::weak_ptr<LinkHub> weak = links;
    std::vector<util::ScopedConnection> connections;
    connections.emplace_back(kiosk.onLockStateChanged.connect([weak, main](bool locked) {
        platform::postGuarded(main, weak, [locked](LinkHub& hub) { hub.showLocked(locked); });
    }));
    connections.emplace_back(kiosk.onLockStateReport.connect([weak, main](const protocol::LockStatePayload& lockState) {
        platform::postGuarded(main, weak, [lockState](LinkHub& hub) { hub.sendLockState(lockState); });
    }));
    // The log outlives the hub: the hub's life is the guard.
    connections.emplace_back(kiosk.onLog.connect([weak, main, &log](const std::string& text) {
        platform::postGuarded(main, weak, [&log, text](LinkHub&) { log.append(text); });
    }));
    return connections;
}

std::shared_ptr<UpdateChecker> StudentNode::makeUpdateChecker() {
    // If there is no update config, an empty feed address or no HTTP service, there is no checker,
    // and UpdateController is given nullptr.
    if (!inputs_.updates || inputs_.updates->apiBase.empty() || !inputs_.platform.http) return nullptr;
    // A download can hold its queue for minutes: never the device worker's.
    return UpdateChecker::create({.http = inputs_.platform.http,
                                  .prefs = *inputs_.platform.preferences,
                                  .processes = inputs_.platform.processes,
                                  .main = inputs_.mainExecutor,
                                  .blockingExecutor = inputs_.blockingRuntime.makeStrand("tevorin.update.worker")},
                                 *inputs_.updates);
}

} // namespace tevorin::core
