#include "core/StudentNode.hpp"

#include "core/DeviceIdentity.hpp"
#include "platform/HostName.hpp"
#include "video/H264Decoder.hpp"
#include "video/JpegDecoder.hpp"

namespace tevorin::core {

StudentNode::StudentNode(Inputs inputs)
    : inputs_(std::move(inputs)),
      deviceID_(resolveDeviceID(inputs_.options.studentName, *inputs_.platform.preferences)),
      deviceName_(defaultDeviceName(inputs_.options.studentName)),
      auth_(inputs_.options.classroom, inputs_.platform.preferences.get(), inputs_.clock),
      kioskConfig_(*inputs_.platform.preferences), quitGuard_(inputs_.quitPrompter, inputs_.isSystemPowerOff),
      frames_(kiosk::BroadcastFrameSink::create(inputs_.mainExecutor)),
      deviceWorker_(inputs_.blockingRuntime.makeStrand("tevorin.device.worker")),
      deviceActions_(std::make_unique<device::DeviceActions>(device::DeviceActions::withDefaultFolders(
          inputs_.platform.power, inputs_.platform.processes, inputs_.mainExecutor, deviceWorker_,
          // Main thread; the listener is gone only while the node is being torn down.
          [this](const std::string& line) {
              if (listener_) listener_->appendLog(line);
          }))),
      brightness_(inputs_.platform.brightness.get()), keepAlive_(inputs_.platform.inhibitor, deviceWorker_),
      wiFiMonitor_(inputs_.platform.network, inputs_.timers, inputs_.mainExecutor, deviceWorker_),
      kiosk_(inputs_.makeKiosk(KioskParts{kioskConfig_, frames_, keepAlive_, deviceWorker_})) {
    std::weak_ptr<audio::RavivAvavPlayerControl> weakPlayer = inputs_.media.ravivAvavPlayer;
    std::weak_ptr<kiosk::BroadcastFrameSink> weakFrames = frames_;
    videoPipeline_ = video::StudentVideoPipeline::create(video::StudentVideoPipeline::Dependencies{
        inputs_.runtime.makeStrand("tevorin.student.videodecode"), std::make_shared<video::H264Decoder>(),
        std::make_shared<video::JpegDecoder>(), inputs_.media.multicastVideo, inputs_.clock, inputs_.timers,
        [weakFrames]() -> std::uint64_t {
            auto frames = weakFrames.lock();
            return frames ? frames->currentDeliveryGeneration() : 0;
        },
        [weakPlayer]() -> std::optional<std::uint64_t> {
            auto player = weakPlayer.lock();
            return player ? player->currentAudioClockUs() : std::nullopt;
        },
        [weakFrames](video::DecodedImage image, std::uint64_t generation) {
            if (auto frames = weakFrames.lock()) frames->deliverDecodedImage(std::move(image), generation);
        }});

    auto network = inputs_.platform.network;
    listener_ = CommandListener::create(
        CommandListener::Dependencies{inputs_.runtime.context(),
                                      inputs_.mainExecutor,
                                      inputs_.runtime.makeStrand("tevorin.shared"),
                                      auth_,
                                      inputs_.clock,
                                      inputs_.timers,
                                      *inputs_.platform.preferences,
                                      *inputs_.platform.discovery,
                                      *kiosk_,
                                      kioskConfig_,
                                      quitGuard_,
                                      *deviceActions_,
                                      brightness_,
                                      keepAlive_,
                                      &wiFiMonitor_,
                                      [network] { return device::WiFiMonitor::getLocalIPAddress(*network); },
                                      videoPipeline_,
                                      inputs_.media.ravivAvavPlayer,
                                      inputs_.media.audioPlayer,
                                      inputs_.media.multicastAudio,
                                      inputs_.media.probeReceiver,
                                      inputs_.terminateApplication,
                                      nullptr,
                                      deviceWorker_,
                                      [network] {
                                          auto hosts = network->ownAddresses();
                                          if (auto name = platform::hostDisplayName()) {
                                              hosts.push_back(*name);
                                              hosts.push_back(*name + ".local");
                                          }
                                          return hosts;
                                      },
                                      inputs_.runtime.makeStrand("tevorin.relay.control"),
                                      makeUpdateChecker(),
                                      inputs_.installFolder},
        inputs_.options);
}

StudentNode::~StudentNode() {
    // Packets still queued for decoding are then skipped at once instead of decoded on the way out:
    // the pool's strands run what they hold even after the runtime is told to stop.
    videoPipeline_->stop();
    wiFiMonitor_.stop();
    listener_.reset();
}

void StudentNode::start() {
    listener_->start();
}

std::shared_ptr<UpdateChecker> StudentNode::makeUpdateChecker() {
    if (!inputs_.updates || inputs_.updates->apiBase.empty() || !inputs_.platform.http) return nullptr;
    // A download can hold its queue for minutes: never the device worker's.
    return UpdateChecker::create({inputs_.platform.http, *inputs_.platform.preferences, inputs_.platform.processes,
                                  inputs_.mainExecutor, inputs_.blockingRuntime.makeStrand("tevorin.update.worker")},
                                 *inputs_.updates);
}

} // namespace tevorin::core
