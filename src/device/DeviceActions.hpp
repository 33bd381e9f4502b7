#pragma once
// The teacher's commands that act on the machine itself: power, application launch and the wipe.
// Thread-safety: main thread only; the launch failure line is posted back to the main executor.
#include "platform/Executor.hpp"
#include "platform/PowerControl.hpp"
#include "platform/ProcessRunner.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tevorin::device {

class DeviceActions {
public:
    struct Dependencies {
        platform::PowerControl& power;
        platform::ProcessRunner& processes;
        // Folders holding desktop entries, most important first (see ApplicationLocator).
        std::vector<std::string> applicationDirectories;
        std::string homeDirectory;
        // $XDG_CONFIG_HOME/user-dirs.dirs
        std::string userDirsFile;
        platform::ExecutorPtr mainExecutor;
        // The in-app log; called on the main thread.
        std::function<void(const std::string&)> appendLog;
    };

    static constexpr const char* kShutDownScript = "tell application \"System Events\" to shut down";
    static constexpr const char* kRestartScript = "tell application \"System Events\" to restart";

    // The application's folders: XDG application folders, $HOME, $XDG_CONFIG_HOME/user-dirs.dirs.
    static Dependencies withDefaultFolders(platform::PowerControl& power, platform::ProcessRunner& processes,
                                           platform::ExecutorPtr mainExecutor,
                                           std::function<void(const std::string&)> appendLog);

    explicit DeviceActions(Dependencies dependencies);
    ~DeviceActions();
    DeviceActions(const DeviceActions&) = delete;
    DeviceActions& operator=(const DeviceActions&) = delete;

    // Main thread, blocks until the chain ends (the last mechanism may wait for a password).
    // The power action is picked from the text: shut down when it says "shut down", else restart.
    void runSystemEventScript(const std::string& script);
    // Main thread; returns at once. Failures reach the in-app log through the main executor.
    void launchApp(const std::string& bundleID);
    // Main thread, synchronous: empties Documents and Downloads and returns the summary line.
    std::string wipeUserFolders();

private:
    void logOnMain(std::string line);

    Dependencies deps_;
    // Tasks posted to the main executor check this so none runs after destruction.
    std::shared_ptr<bool> alive_;
};

} // namespace tevorin::device
