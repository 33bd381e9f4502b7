#pragma once
// The teacher's commands that act on the machine itself: power, application launch, the wipe and
// the backlight.
// Each of them blocks (processes, D-Bus, a password prompt, disk), so it runs on the worker
// executor and its lines and results come back through the main executor, in the order the work
// produced them. At most kMaxPendingJobs wait on the worker; more are refused.
// Thread-safety: public members on the main thread only.
#include "device/BrightnessManager.hpp"
#include "platform/Executor.hpp"
#include "platform/PowerControl.hpp"
#include "platform/ProcessRunner.hpp"
#include "util/LifetimeGuard.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::device {

class DeviceActions {
public:
    struct Dependencies {
        std::shared_ptr<platform::PowerControl> power;
        std::shared_ptr<platform::ProcessRunner> processes;
        // Folders holding desktop entries, most important first (see ApplicationLocator).
        std::vector<std::string> applicationDirectories;
        std::string homeDirectory;
        // $XDG_CONFIG_HOME/user-dirs.dirs
        std::string userDirsFile;
        platform::ExecutorPtr mainExecutor;
        // A serial queue for the blocking work ("tevorin.device.worker").
        platform::ExecutorPtr workerExecutor;
        // The in-app log; called on the main thread.
        std::function<void(const std::string&)> appendLog;
        // The backlight; none: brightness commands change nothing.
        BrightnessManager* brightness = nullptr;
    };

    // Queued or running jobs; a teacher flooding commands cannot grow the worker's queue further.
    static constexpr std::size_t kMaxPendingJobs = 8;

    // The application's folders: XDG application folders, $HOME, $XDG_CONFIG_HOME/user-dirs.dirs.
    static Dependencies withDefaultFolders(std::shared_ptr<platform::PowerControl> power,
                                           std::shared_ptr<platform::ProcessRunner> processes,
                                           platform::ExecutorPtr mainExecutor, platform::ExecutorPtr workerExecutor,
                                           std::function<void(const std::string&)> appendLog);

    explicit DeviceActions(Dependencies dependencies);
    ~DeviceActions();
    DeviceActions(const DeviceActions&) = delete;
    DeviceActions& operator=(const DeviceActions&) = delete;

    // Tries the power mechanisms in order until one succeeds or is unavailable; each refusal logs
    // its line. `onFinished` runs on the main executor once the chain has ended, whatever its outcome.
    void runPowerAction(platform::PowerAction action, std::function<void()> onFinished);
    // Returns at once; a missing application or a failed start is logged through the main executor.
    void launchApp(const std::string& bundleID);
    // Empties Documents and Downloads; `onFinished` gets the summary line on the main executor.
    void wipeUserFolders(std::function<void(const std::string&)> onFinished);

    // Sets the backlight on the worker; a burst of commands sets only the latest level.
    void setBrightness(float level);
    std::size_t pendingJobs() const { return pendingJobs_; }

private:
    // Runs `work` on the worker; whatever it hands to its argument runs on the main executor,
    // unless these actions are gone by then. False (and a diagnostic line) when the queue is full.
    using ToMain = std::function<void(platform::Task)>;
    bool submit(const char* what, std::function<void(const ToMain&)> work);

    Dependencies deps_;
    std::size_t pendingJobs_ = 0; // main thread
    // Tasks posted to the main executor check this so none runs after destruction.
    std::shared_ptr<bool> alive_;
    // The backlight is reached from the worker under this; closed by the destructor.
    const std::shared_ptr<util::LifetimeGuard> workerGuard_ = std::make_shared<util::LifetimeGuard>();
    // The level the worker sets next, if one is waiting.
    struct PendingBrightness {
        std::mutex mutex;
        std::optional<float> level;
    };
    const std::shared_ptr<PendingBrightness> pendingBrightness_ = std::make_shared<PendingBrightness>();
};

} // namespace tevorin::device
