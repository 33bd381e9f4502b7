#pragma once
// The composition root: assembles the whole student from its inputs. The headless and the
// desktop student differ only in what they pass in (the kiosk controller and the quit prompter
// of their shell, the media players, the platform implementations).
// Thread-safety: create, start and destroy on the main thread; see each component for the rest.
#include "audio/AudioPlayers.hpp"
#include "core/CommandDispatcher.hpp"
#include "core/InAppLog.hpp"
#include "core/LinkHub.hpp"
#include "core/MediaRouter.hpp"
#include "core/MulticastProbeController.hpp"
#include "core/RelayModeController.hpp"
#include "core/StudentLaunchOptions.hpp"
#include "core/UpdateController.hpp"
#include "device/BrightnessManager.hpp"
#include "device/DeviceActions.hpp"
#include "device/DisplayKeepAlive.hpp"
#include "device/WiFiMonitor.hpp"
#include "kiosk/KioskConfig.hpp"
#include "kiosk/KioskController.hpp"
#include "kiosk/QuitGuard.hpp"
#include "multicast/MulticastReceiver.hpp"
#include "platform/AsioRuntime.hpp"
#include "platform/Clock.hpp"
#include "platform/PlatformServices.hpp"
#include "platform/Timer.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "video/BroadcastFrameSink.hpp"
#include "video/StudentVideoPipeline.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tevorin::core {

class StudentNode {
public:
    // Media components that will have real implementations per program (or stand-ins).
    struct MediaComponents {
        std::shared_ptr<audio::RavivAvavPlayerControl> ravivAvavPlayer;
        std::shared_ptr<audio::BroadcastAudioPlayerControl> audioPlayer;
        std::shared_ptr<multicast::MulticastReceiver> multicastVideo;
        std::shared_ptr<multicast::MulticastReceiver> multicastAudio;
        std::shared_ptr<multicast::MulticastReceiver> probeReceiver;
    };

    // What the shell's lock controller is built over.
    struct KioskParts {
        kiosk::KioskConfig& config;
        device::DisplayKeepAlive& keepAlive;
        // Blocking work (password checks, the disk).
        platform::ExecutorPtr worker;
    };
    using KioskFactory = std::function<std::unique_ptr<kiosk::KioskController>(const KioskParts&)>;

    struct Inputs {
        StudentLaunchOptions options;
        platform::AsioRuntime& runtime;
        // The pool for work that waits; never the links' pool.
        platform::AsioRuntime& blockingRuntime;
        platform::ExecutorPtr mainExecutor;
        const platform::Clock& clock;
        platform::TimerFactory& timers;
        platform::PlatformServices platform;
        KioskFactory makeKiosk;
        kiosk::QuitPrompter& quitPrompter;
        // Whether the current quit comes from log-out, restart or shut-down.
        std::function<bool()> isSystemPowerOff;
        MediaComponents media;
        // Ends the application (after a teacher's power command). Main thread.
        std::function<void()> terminateApplication;
        // The release feed and what this build is; none or no feed address: no updates.
        std::optional<UpdateChecker::Config> updates = std::nullopt;
        // The self-contained folder an update may replace.
        std::optional<std::string> installFolder = std::nullopt;
    };

    explicit StudentNode(Inputs inputs);
    ~StudentNode();
    StudentNode(const StudentNode&) = delete;
    StudentNode& operator=(const StudentNode&) = delete;

    // Main thread: listens, advertises, dials the upstream node and starts the Wi-Fi monitor.
    void start();
    // The lock's state and reports reach the links and its lines the in-app log, on `main`, until
    // the returned connections end.
    static std::vector<util::ScopedConnection> followKiosk(kiosk::KioskController& kiosk,
                                                           const std::shared_ptr<LinkHub>& links, InAppLog& log,
                                                           const platform::ExecutorPtr& main);

    LinkHub& links() { return *links_; }
    RelayModeController& relay() { return *relay_; }
    MediaRouter& media() { return *media_; }
    UpdateController& updates() { return *updates_; }
    InAppLog& log() { return log_; }
    video::BroadcastFrameSink& frames() { return *frames_; }
    kiosk::QuitGuard& quitGuard() { return quitGuard_; }
    kiosk::KioskController& kiosk() { return *kiosk_; }
    kiosk::KioskConfig& kioskConfig() { return kioskConfig_; }
    protocol::ClassroomAuth& auth() { return auth_; }
    platform::PreferenceStore& preferences() { return *inputs_.platform.preferences; }
    // The serial queue for blocking work.
    platform::ExecutorPtr worker() const { return deviceWorker_; }
    const std::string& deviceID() const { return deviceID_; }
    const std::string& deviceName() const { return deviceName_; }

private:
    std::shared_ptr<UpdateChecker> makeUpdateChecker();

    Inputs inputs_;
    std::string deviceID_;
    std::string deviceName_;
    InAppLog log_;
    protocol::ClassroomAuth auth_;
    kiosk::KioskConfig kioskConfig_;
    kiosk::QuitGuard quitGuard_;
    std::shared_ptr<video::BroadcastFrameSink> frames_;
    // "tevorin.device.worker": the one serial queue for blocking work (power chain, launches, the
    // wipe, Wi-Fi reads, password hashing), so at most one pool thread is ever held by it.
    std::shared_ptr<platform::StrandExecutor> deviceWorker_;
    device::BrightnessManager brightness_;
    std::unique_ptr<device::DeviceActions> deviceActions_;
    device::DisplayKeepAlive keepAlive_;
    device::WiFiMonitor wiFiMonitor_;
    std::unique_ptr<kiosk::KioskController> kiosk_;
    std::shared_ptr<video::StudentVideoPipeline> videoPipeline_;
    std::shared_ptr<MediaRouter> media_;
    std::shared_ptr<MulticastProbeController> probe_;
    std::shared_ptr<UpdateController> updates_;
    std::shared_ptr<RelayModeController> relay_;
    std::shared_ptr<LinkHub> links_;
    std::shared_ptr<CommandDispatcher> dispatcher_;
    // The kiosk's lock state, reports and lines, followed from start() on.
    std::vector<util::ScopedConnection> kioskSubscriptions_;
};

} // namespace tevorin::core
