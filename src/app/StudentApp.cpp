#include "app/StudentApp.hpp"

#include "app/BuildInfo.hpp"
#include "app/DesktopStudent.hpp"
#include "app/FrameLogReceiver.hpp"
#include "app/HeadlessStudent.hpp"
#include "audio/BroadcastAudioPlayer.hpp"
#include "audio/RavivAvavPlayer.hpp"
#include "core/GuardedPreferenceStore.hpp"
#include "core/StudentNode.hpp"
#include "core/UpdateArchive.hpp"
#include "core/UpdateSigningKey.hpp"
#include "diag/DiagLog.hpp"
#include "diag/DiagLogWriter.hpp"
#include "multicast/MulticastTransport.hpp"
#include "platform/AsioRuntime.hpp"
#include "platform/AsioTimerFactory.hpp"
#include "platform/XdgPaths.hpp"
#include "platform_linux/GuardClient.hpp"
#include "platform_linux/HandedOverSocket.hpp"
#include "platform_linux/LinuxPlatform.hpp"
#include "platform_linux/PulseAudioOutput.hpp"
#include "platform_linux/SingleInstance.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <ostream>
#include <sys/prctl.h>
#include <thread>

namespace tevorin::app {

namespace {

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
           "  --frame-log PATH           write a line per multicast picture frame received to PATH:\n"
           "                             sequence, keyframe (0 or 1), the frame's timestamp and its\n"
           "                             arrival, both in uptime microseconds\n"
           "  --help                     show this text\n"
           "  --version                  show the version\n"
           "\n"
           "Files: preferences in $XDG_CONFIG_HOME/tevorin/preferences.json,\n"
           "diagnostic log in $XDG_STATE_HOME/tevorin/Tevorin-diag.log.\n";
}

StudentApp::Services::Services()
    : diagWriter(std::make_shared<diag::DiagLogWriter>(diag::DiagLogWriter::defaultOptions(),
                                                       blocking.makeStrand("tevorin.diaglog.io"))) {
    diag::DiagLog::install(diagWriter);
    // Before the main loop starts: asking whether a sound server answers may take a moment.
    audioOutput = platform::linux_impl::makeSystemAudioOutput(platform::SystemClock::instance(), timers,
                                                              runtime.makeStrand("tevorin.audio.null"));
}

StudentApp::Services::~Services() {
    drainDiagLog(diagWriter);
    diag::DiagLog::install(nullptr);
    runtime.stop();
    blocking.stop();
}

core::StudentNode::Inputs StudentApp::nodeInputs(core::StudentLaunchOptions options, Services& services,
                                                 platform::ExecutorPtr mainExecutor,
                                                 core::StudentNode::KioskFactory makeKiosk,
                                                 kiosk::QuitPrompter& prompter, std::function<bool()> isSystemPowerOff,
                                                 std::function<void()> terminate) {
    const auto& clock = platform::SystemClock::instance();
    const bool silentSpeaker = options.silentSpeaker;
    auto platform = platform::linux_impl::makeLinuxPlatform();
    if (options.guardSocket) {
        // The guard holds the settings the user must not change; what the user's file had is
        // offered once, for the guard's first start on this machine.
        auto guard = std::make_shared<platform::linux_impl::GuardClient>(*options.guardSocket);
        guard->takeOver(core::GuardedPreferenceStore::legacyValues(*platform.preferences));
        platform.preferences = std::make_shared<core::GuardedPreferenceStore>(platform.preferences, guard);
        platform.guard = std::move(guard);
    }
    const auto multicastTransport = [&] {
        return multicast::MulticastTransport::create(
            {platform.preferences, platform.network, services.blocking.makeStrand("tevorin.multicast.send"), {}, {}});
    };
    // Made here: the options are moved into the inputs below before their media are made.
    std::shared_ptr<multicast::MulticastReceiver> videoReceiver = multicastTransport();
    if (options.frameLogPath)
        videoReceiver = std::make_shared<FrameLogReceiver>(std::move(videoReceiver), *options.frameLogPath, clock,
                                                           services.blocking.makeStrand("tevorin.frame-log"));
    core::UpdateChecker::Config updates;
    updates.apiBase = platform.preferences->string("tevorin.update.apiBase").value_or(build::updateAPIBase);
    updates.pageBase = platform.preferences->string("tevorin.update.pageBase").value_or(build::updatePageBase);
    updates.token = platform.preferences->string("tevorin.update.token");
    updates.localVersion = build::version;
    updates.isAlpha = std::string_view(build::applicationID).find(".alpha") != std::string_view::npos;
    updates.isTeacher = std::string_view(build::applicationID).find("teacher") != std::string_view::npos;
    updates.trustedKey = core::UpdateArchive::rawPublicKeyFromPEM(core::updateSigningKeyPEM);
    updates.stagingRoot = std::filesystem::path(platform::dataHome()) / "tevorin" / "StagedUpdate";
    std::error_code ec;
    updates.tempDir = std::filesystem::temp_directory_path(ec);
    std::optional<std::string> installFolder;
    if (auto folder = core::selfContainedInstallFolder("/proc/self/exe")) installFolder = folder->string();
    // Under the guard the program is root's: the guard checks the release again and installs it.
    updates.keepSignedArchive = options.guardSocket.has_value();
    return core::StudentNode::Inputs{
        .options = std::move(options),
        .runtime = services.runtime,
        .blockingRuntime = services.blocking,
        .mainExecutor = std::move(mainExecutor),
        .clock = clock,
        .timers = services.timers,
        .platform = platform,
        .makeKiosk = std::move(makeKiosk),
        .quitPrompter = prompter,
        .isSystemPowerOff = std::move(isSystemPowerOff),
        .media = {.ravivAvavPlayer = audio::RavivAvavPlayer::create(
                      {services.audioOutput, clock, services.blocking.makeStrand("tevorin.ravivavav.player"),
                       silentSpeaker}),
                  .audioPlayer = audio::BroadcastAudioPlayer::create(
                      services.audioOutput, clock, services.blocking.makeStrand("tevorin.audio.completion")),
                  .multicastVideo = std::move(videoReceiver),
                  .multicastAudio = multicastTransport(),
                  .probeReceiver = multicastTransport()},
        .terminateApplication = std::move(terminate),
        .updates = std::move(updates),
        .installFolder = std::move(installFolder)};
}

core::StudentLaunchOptions StudentApp::launchOptions(const std::vector<std::string>& arguments,
                                                     platform::linux_impl::HandedOverSocket handedOver) {
    auto options = core::StudentLaunchOptions::fromCommandLine(arguments);
    options.listeningSocket = std::move(handedOver.socket);
    if (options.listeningSocket) {
        options.guardRestarts = handedOver.guardRestarts;
        options.guardSocket = std::move(handedOver.guardSocket);
        options.relayListeningSocket = std::move(handedOver.relaySocket);
    }
    return options;
}

void StudentApp::logStart(const core::StudentNode& node, std::uint16_t port) {
    diag::DiagLog::log("學生端啟動 version=" + std::string(build::version) + " deviceID=" + node.deviceID() +
                       " name=" + node.deviceName() + " port=" + std::to_string(port));
}

void StudentApp::logEnd(int signal) {
    diag::DiagLog::log(signal == 0 ? std::string("學生端結束")
                                   : std::string("學生端結束 signal=") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
}

int StudentApp::run(std::ostream& out, std::ostream& err) {
    if (core::StudentLaunchOptions::contains("--help", arguments_)) {
        out << helpText();
        return 0;
    }
    if (core::StudentLaunchOptions::contains("--version", arguments_)) {
        out << "tevorin-student " << build::version << "\n";
        return 0;
    }
    // Before any thread starts: it changes the environment.
    auto handedOver = platform::linux_impl::takeHandedOverSocket();
    if (!handedOver.error.empty()) {
        // Whoever started us meant this port for us; listening elsewhere would pose as another machine.
        err << "tevorin-student: " << handedOver.error << "\n";
        return 2;
    }
    if (handedOver.socket && handedOver.guardRestarts) {
        // Started by the guard: the user may not trace this process, read its memory or take the
        // port's socket out of it, though it runs as the user.
        ::prctl(PR_SET_DUMPABLE, 0);
    }
    if (handedOver.guardSocket && !platform::linux_impl::GuardClient(*handedOver.guardSocket).read()) {
        // Without the guard the lock and the password cannot be known: the guard starts us again.
        err << "tevorin-student: the guard does not answer on " << *handedOver.guardSocket << "\n";
        return 2;
    }
    platform::linux_impl::raiseDescriptorLimit();
    // Bad units from the network are expected and counted by the decoders; the codec library's own
    // line per bad unit would let any sender flood standard error.
    av_log_set_level(AV_LOG_FATAL);
    // Large messages (keyframes, long commands) get pages of their own that go back to the system
    // when freed, instead of leaving the heap at the size of the largest burst.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

    // One student per user: a later copy asks the running one to show itself and ends. Named
    // students are simulated machines of their own, any number to a user, and skip this.
    auto instanceSocket = std::move(handedOver.instanceSocket);
    util::UniqueFd instanceFd;
    if (instanceSocket) {
        instanceFd = std::move(*instanceSocket);
    } else if (!core::StudentLaunchOptions::value("--student-name", arguments_)) {
        const auto paths = platform::linux_impl::instanceSocketPaths();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (!platform::linux_impl::askRunningStudentToShow(paths[i], i == 0)) continue;
            out << "Tevorin 學生端已在執行：已請它顯示視窗\n";
            return 0;
        }
        std::string error;
        instanceFd = platform::linux_impl::listenForOtherCopies(error);
        if (instanceFd.get() < 0) err << "tevorin-student: single-instance socket: " << error << "\n";
    }
    platform::linux_impl::InstanceListener otherCopies(std::move(instanceFd));

    if (!core::StudentLaunchOptions::contains("--headless", arguments_)) {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((x11 && *x11) || (wayland && *wayland)) {
            DesktopStudent desktop(arguments_, out, std::move(handedOver));
            otherCopies.onShow([&desktop] { desktop.showOnRequest(); });
            const int status = desktop.run();
            otherCopies.onShow({});
            return status;
        }
        err << "tevorin-student: no display; running headless\n";
    }
    HeadlessStudent headless(arguments_, out, std::move(handedOver));
    otherCopies.onShow([&headless] { headless.showOnRequest(); });
    const int status = headless.run();
    otherCopies.onShow({});
    return status;
}

} // namespace tevorin::app
