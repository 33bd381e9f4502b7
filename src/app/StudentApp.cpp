#include "app/StudentApp.hpp"

#include "core/CommandListener.hpp"
#include "core/DeviceIdentity.hpp"
#include "core/NullMediaComponents.hpp"
#include "device/ApplicationLocator.hpp"
#include "device/BrightnessManager.hpp"
#include "device/DeviceActions.hpp"
#include "device/DisplayKeepAlive.hpp"
#include "device/WiFiMonitor.hpp"
#include "app/SnapshotWriter.hpp"
#include "kiosk/HeadlessKioskController.hpp"
#include "video/H264Decoder.hpp"
#include "video/JpegDecoder.hpp"
#include "video/StudentVideoPipeline.hpp"
#include "platform/AsioTimerFactory.hpp"
#include "platform/XdgPaths.hpp"
#include "platform/linux/AvahiServiceDiscovery.hpp"
#include "platform/linux/DeviceBackends.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "diag/DiagLog.hpp"
#include "diag/DiagLogWriter.hpp"
#include "kiosk/QuitGuard.hpp"
#include "platform/AsioRuntime.hpp"
#include "platform/linux/JsonFilePreferenceStore.hpp"

#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <ostream>
#include <thread>

namespace tevorin::app {

namespace {

// Headless runs have nobody to ask for a password: the prompt is always declined.
class HeadlessQuitPrompter final : public kiosk::QuitPrompter {
public:
    void showCannotQuit(const std::string&) override {}
    std::optional<std::string> askQuitPassword(const std::string&) override { return std::nullopt; }
    void showWrongPassword() override {}
};

void drainDiagLog(const std::shared_ptr<diag::DiagLogWriter>& writer) {
    // Bounded: a stuck disk must not hold up the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (writer->pendingLines() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

StudentApp::StudentApp(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

std::string StudentApp::helpText() {
    return "Usage: tevorin-student [options]\n"
           "\n"
           "The Tevorin student receiver. With no options it takes everything from its preferences.\n"
           "\n"
           "Options (each value is the next separate argument):\n"
           "  --student-name NAME        display name; also gives the device ID \"sim-NAME\"\n"
           "  --port PORT                preferred listening port (default: --relay-port, else 4477)\n"
           "  --relay-port PORT          port of the relay's secondary downstream listener\n"
           "  --relay                    start in relay mode\n"
           "  --relay-dual-display       a relay also shows and plays the stream locally\n"
           "  --relay-downstream LIST    comma-separated host:port students a relay connects to\n"
           "  --downstream LIST          read only when --relay-downstream is absent\n"
           "  --upstream HOST:PORT       upstream node to connect to at start\n"
           "  --classroom-pin PIN        classroom PIN (overrides the stored one; never stored)\n"
           "  --enable-tls               encrypt links with the PIN's pre-shared key\n"
           "  --disable-tls              plain links even when a PIN is set\n"
           "  --silent-speaker           receive audio without playing it\n"
           "  --headless                 run without a window; print the in-app log to standard output\n"
           "  --snapshot PATH            (headless) write the newest broadcast picture to PATH as PNG,\n"
           "                             atomically, at most once a second\n"
           "  --help                     show this text\n"
           "  --version                  show the version\n"
           "\n"
           "Files: preferences in $XDG_CONFIG_HOME/tevorin/preferences.json,\n"
           "diagnostic log in $XDG_STATE_HOME/tevorin/Tevorin-diag.log.\n";
}

int StudentApp::run(std::ostream& out, std::ostream& err) {
    if (StudentLaunchOptions::contains("--help", arguments_)) {
        out << helpText();
        return 0;
    }
    if (StudentLaunchOptions::contains("--version", arguments_)) {
        out << "tevorin-student " << TEVORIN_VERSION << "\n";
        return 0;
    }
    const bool headless = StudentLaunchOptions::contains("--headless", arguments_);
    if (!headless) {
        err << "tevorin-student: this build has no desktop shell yet; running headless\n";
    }

    // Signals are caught before anything is announced, so a stop right after the start line is clean.
    boost::asio::io_context mainLoop;
    boost::asio::signal_set signals(mainLoop, SIGINT, SIGTERM);
    auto mainExecutor = std::make_shared<platform::AsioExecutorAdapter<boost::asio::io_context::executor_type>>(
        mainLoop.get_executor());

    platform::AsioRuntime runtime(2);
    auto diagWriter = std::make_shared<diag::DiagLogWriter>(diag::DiagLogWriter::defaultOptions(),
                                                            runtime.makeStrand("tevorin.diaglog.io"));
    diag::DiagLog::install(diagWriter);

    const auto& clock = platform::SystemClock::instance();
    platform::linux_impl::JsonFilePreferenceStore preferences(platform::linux_impl::JsonFilePreferenceStore::defaultPath());
    const auto options = StudentLaunchOptions::fromCommandLine(arguments_);
    const std::string deviceID = core::resolveDeviceID(options.studentName, preferences);
    const std::string deviceName = core::defaultDeviceName(options.studentName);
    protocol::ClassroomAuth auth(arguments_, preferences, clock);
    platform::AsioTimerFactory timers(runtime.context());
    platform::linux_impl::AvahiServiceDiscovery discovery;

    HeadlessQuitPrompter prompter;
    kiosk::QuitGuard quitGuard(prompter, [] { return false; });
    kiosk::KioskConfig kioskConfig(preferences);
    auto frames = kiosk::BroadcastFrameSink::create(mainExecutor);
    kiosk::HeadlessKioskController kiosk(kioskConfig, frames);
    std::shared_ptr<SnapshotWriter> snapshot;
    if (auto path = StudentLaunchOptions::value("--snapshot", arguments_); path && !path->empty()) {
        snapshot = std::make_shared<SnapshotWriter>(*path, clock, timers, mainExecutor,
                                                    runtime.makeStrand("tevorin.snapshot"));
        frames->onImageChanged = [snapshot, weakFrames = std::weak_ptr<kiosk::BroadcastFrameSink>(frames)] {
            if (auto sink = weakFrames.lock()) snapshot->imageChanged(sink->latestImage());
        };
    }

    auto backends = platform::linux_impl::makeDeviceBackends();
    std::weak_ptr<core::CommandListener> weakListener;
    const std::string home = platform::homeDirectory();
    device::DeviceActions deviceActions(device::DeviceActions::Dependencies{
        *backends.power, *backends.processes, device::ApplicationLocator::defaultDirectories(home), home,
        platform::configHome() + "/user-dirs.dirs", mainExecutor, [&weakListener](const std::string& line) {
            if (auto listener = weakListener.lock()) listener->appendLog(line);
        }});
    device::BrightnessManager brightness(backends.brightness.get());
    device::DisplayKeepAlive keepAlive(*backends.inhibitor);
    device::WiFiMonitor wiFiMonitor(*backends.network, timers, mainExecutor);
    auto* network = backends.network.get();

    auto ravivAvavPlayer = std::make_shared<core::NullRavivAvavPlayer>();
    std::weak_ptr<audio::RavivAvavPlayerControl> weakPlayer = ravivAvavPlayer;
    auto videoPipeline = video::StudentVideoPipeline::create(video::StudentVideoPipeline::Dependencies{
        runtime.makeStrand("tevorin.student.videodecode"), std::make_shared<video::H264Decoder>(),
        std::make_shared<video::JpegDecoder>(), std::make_shared<core::NullMulticastReceiver>("MulticastTransport.video"),
        clock, timers, [frames] { return frames->currentDeliveryGeneration(); },
        [weakPlayer]() -> std::optional<std::uint64_t> {
            auto player = weakPlayer.lock();
            return player ? player->currentAudioClockUs() : std::nullopt;
        },
        [frames](video::DecodedImage image, std::uint64_t generation) {
            frames->deliverDecodedImage(std::move(image), generation);
        }});

    auto listener = core::CommandListener::create(
        core::CommandListener::Dependencies{
            runtime.context(), mainExecutor, runtime.makeStrand("tevorin.shared"), auth, clock, timers, preferences,
            discovery, kiosk, kioskConfig, quitGuard, deviceActions, brightness, keepAlive, &wiFiMonitor,
            [network] { return device::WiFiMonitor::getLocalIPAddress(*network); },
            videoPipeline, ravivAvavPlayer,
            std::make_shared<core::NullBroadcastAudioPlayer>(),
            std::make_shared<core::NullMulticastReceiver>("MulticastTransport.audio"),
            std::make_shared<core::NullMulticastReceiver>("MulticastTransport.probe"),
            [&mainLoop] { mainLoop.stop(); }, nullptr},
        options);
    weakListener = listener;
    // Headless runs are watched from a terminal or a test harness: every in-app line goes to stdout.
    listener->onLogAppended = [&out](const std::string& line) { out << line << std::endl; };

    diag::DiagLog::log("學生端啟動 version=" + std::string(TEVORIN_VERSION) + " deviceID=" + deviceID +
                       " name=" + deviceName + " port=" + std::to_string(options.port));
    listener->appendLog("Tevorin 學生端已啟動：" + deviceName + "（ID " + deviceID + "，埠 " +
                        std::to_string(options.port) + "）");
    mainExecutor->post([listener] { listener->start(); });

    int exitSignal = 0;
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        exitSignal = signal;
        // A termination signal is how the session ends us at log-out or power-off: never held up.
        quitGuard.authorizeQuit();
        mainLoop.stop();
    });
    mainLoop.run();

    diag::DiagLog::log(exitSignal == 0 ? std::string("學生端結束")
                                       : std::string("學生端結束 signal=") + (exitSignal == SIGINT ? "SIGINT" : "SIGTERM"));
    wiFiMonitor.stop();
    listener.reset();
    drainDiagLog(diagWriter);
    diag::DiagLog::install(nullptr);
    runtime.stop();
    return 0;
}

} // namespace tevorin::app
