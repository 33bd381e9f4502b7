#pragma once
// Updates as the window offers them: the automatic check at start, the manual check, the in-place
// update (download, stage, restart), the manual download and the release page; publishes what it
// is doing. The checker does the work off the main thread and answers on it.
// Thread-safety: main thread only.
#include "core/InAppLog.hpp"
#include "core/UpdateChecker.hpp"
#include "platform/Executor.hpp"
#include "platform/GuardChannel.hpp"
#include "platform/Timer.hpp"
#include "util/Signal.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tevorin::core {

struct UpdateStatus {
    bool isCheckingUpdate = false;
    std::string updateCheckStatusText;
    bool isDownloadingUpdate = false;
    double updateDownloadProgress = 0;
    std::optional<std::string> stagedUpdateAppURL;
    bool updateAvailable = false;
    // The newer release's file (or its page, when it has no file for this build) and its page.
    std::string updateURL;
    std::string updatePageURL;
};

class UpdateController : public std::enable_shared_from_this<UpdateController> {
public:
    struct Dependencies {
        platform::ExecutorPtr mainExecutor;
        // Writing the restart script and starting it touch the disk.
        platform::ExecutorPtr blockingExecutor;
        InAppLog& log;
        // The release feed; none: updates are not configured for this build.
        std::shared_ptr<UpdateChecker> checker;
        // The self-contained folder an update replaces; none for a packaged install.
        std::optional<std::string> installFolder;
        // Ends the application once the restart script runs.
        std::function<void()> terminateApplication;
        // The root guard this student runs under: it installs the release itself, after checking
        // it again. Null without one. `timers` paces the questions to it while it checks.
        std::shared_ptr<platform::GuardChannel> guard;
        platform::TimerFactory* timers = nullptr;
    };
    // How often the guard is asked while it checks a release, and for how long.
    static constexpr double kGuardPollSeconds = 0.5;
    static constexpr int kGuardPolls = 1200;

    static std::shared_ptr<UpdateController> create(Dependencies dependencies);

    const UpdateStatus& status() const { return status_; }
    // After every change of status().
    util::Signal<const UpdateStatus&> onStatusChanged;
    UpdateChecker* checker() const { return deps_.checker.get(); }
    // Only a self-contained folder is replaced in place; a packaged install is the package manager's.
    bool canApplyInPlace() const { return deps_.installFolder.has_value(); }

    // The automatic check (at start) speaks only of a newer release.
    void checkForUpdates();
    void checkForUpdatesManually();
    void startInPlaceUpdate();
    void restartAndApplyUpdate();
    // The manual way: the newer release's file into the download folder, then opened; ignored
    // while a download runs or when the release has no file of its own.
    void downloadUpdateManually();
    // The newer release's web page in the browser.
    void openUpdateReleasePage();

private:
    explicit UpdateController(Dependencies dependencies) : deps_(std::move(dependencies)) {}
    void publish() { onStatusChanged.emit(status_); }
    void rememberAvailableUpdate(UpdateChecker::UpdateInfo info);
    void showProgress(double fraction);
    void applyThroughGuard();
    void askGuard(int pollsLeft);
    void guardAnswered(const std::optional<platform::GuardChannel::UpdateProgress>& progress, int pollsLeft);

    Dependencies deps_;
    UpdateStatus status_;
    std::optional<UpdateChecker::UpdateInfo> availableUpdate_;
    std::unique_ptr<platform::Timer> guardPoll_;
    bool guardApplying_ = false;
};

} // namespace tevorin::core
