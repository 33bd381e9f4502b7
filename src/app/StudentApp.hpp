#pragma once
// The program's entry: answers --help and --version and runs the desktop or the headless student,
// which each own the runtime, the platform and the node for the life of the process.
// Thread-safety: constructed and run on the main thread.

#include "core/StudentNode.hpp"
#include "diag/DiagLogWriter.hpp"
#include "platform/AsioRuntime.hpp"
#include "platform/AsioTimerFactory.hpp"
#include "platform/AudioOutput.hpp"
#include "platform_linux/HandedOverSocket.hpp"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace tevorin::app {

// The running student's line when a later copy asked it to show itself.
inline constexpr const char* kShowRequestedLine = "已有學生端在執行：另一份啟動要求顯示視窗";

class StudentApp {
public:
    explicit StudentApp(std::vector<std::string> arguments);
    // Returns the process exit code.
    int run(std::ostream& out, std::ostream& err);

    static std::string helpText();

    // What both the headless and the desktop student run on; built before the main loop, torn down
    // after it.
    struct Services {
        Services();
        ~Services();
        // Links, timers and decoding: only work that never waits.
        platform::AsioRuntime runtime{2};
        // Work that waits (downloads, the sound server, processes, D-Bus, password hashing, the disk):
        // a stalled call holds one of these threads, never a link or the decoder.
        platform::AsioRuntime blocking{4};
        std::shared_ptr<diag::DiagLogWriter> diagWriter;
        platform::AsioTimerFactory timers{runtime.context()};
        // Shared by both players; it outlives the node, whose players hold its streams.
        std::shared_ptr<platform::AudioOutput> audioOutput;
    };

    // The node's inputs common to both: the platform, the players, stand-ins for the media not built yet.
    static core::StudentNode::Inputs nodeInputs(core::StudentLaunchOptions options, Services& services,
                                                platform::ExecutorPtr mainExecutor,
                                                core::StudentNode::KioskFactory makeKiosk,
                                                kiosk::QuitPrompter& prompter, std::function<bool()> isSystemPowerOff,
                                                std::function<void()> terminate);
    static core::StudentLaunchOptions launchOptions(const std::vector<std::string>& arguments,
                                                    platform::linux_impl::HandedOverSocket handedOver);
    static void logStart(const core::StudentNode& node, std::uint16_t port);
    static void logEnd(int signal);

private:
    std::vector<std::string> arguments_;
};

} // namespace tevorin::app
