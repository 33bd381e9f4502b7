// The listener's side of updates: what the window shows while checking, downloading and
// restarting. The checker does the work off the main thread.
#include "core/CommandListener.hpp"

#include "diag/DiagLog.hpp"

namespace tevorin::core {

// Starts the automatic check and does nothing without a checker. The callback ignores the answered
// flag and returns quietly unless a newer release came back, so a failed or up-to-date check
// leaves the window unchanged.
void CommandListener::checkForUpdates() {
    if (!deps_.updateChecker) return;
    // Each callback here captures only a weak reference, so a listener destroyed before the
    // checker answers is neither kept alive nor touched.
    std::weak_ptr<CommandListener> weak = weak_from_this();
    deps_.updateChecker->checkForUpdate([weak](std::optional<UpdateChecker::UpdateInfo> info, bool) {
        auto self = weak.lock();
        if (!self || !info) return;
        self->rememberAvailableUpdate(*info);
        self->appendLog("發現新版本（" + info->version + "），可前往 GitHub 下載");
        self->publish();
    });
}

// Records the release twice: in the published state (the flag and the two URLs the window shows)
// and in availableUpdate_, which the download, in-place and release-page actions read.
void CommandListener::rememberAvailableUpdate(UpdateChecker::UpdateInfo info) {
    state_.updateAvailable = true;
    state_.updateURL = info.url;
    state_.updatePageURL = info.pageURL;
    availableUpdate_ = std::move(info);
}

void CommandListener::checkForUpdatesManually() {
    // A second press while a check is pending is dropped, so at most one manual check is
    // outstanding at a time.
    if (state_.isCheckingUpdate) return;
    appendLog("正在檢查更新…");
    const std::string failed = "檢查失敗（無法連線 GitHub）";
    // Without a checker the failure text is shown at once and isCheckingUpdate is never set, so
    // the window does not enter the busy state.
    if (!deps_.updateChecker) {
        state_.updateCheckStatusText = failed;
        appendLog(failed);
        publish();
        return;
    }
    // Published before the request so the window shows the busy state while it waits.
    state_.isCheckingUpdate = true;
    publish();
    std::weak_ptr<CommandListener> weak = weak_from_this();
    // Copied into the callback so the up-to-date text can show the local version without reaching
    // back into the checker.
    const std::string local = deps_.updateChecker->config().localVersion;
    deps_.updateChecker->checkForUpdate(
        [weak, local, failed](std::optional<UpdateChecker::UpdateInfo> info, bool answered) {
            auto self = weak.lock();
            if (!self) return;
            auto& state = self->state_;
            // Cleared on every answer, whatever the outcome, so the next manual check is accepted.
            state.isCheckingUpdate = false;
            if (info) {
                self->rememberAvailableUpdate(*info);
                state.updateCheckStatusText = "發現新版本（" + info->version + "）";
                self->appendLog(state.updateCheckStatusText);
            } else if (answered) {
                state.updateCheckStatusText = "目前已是最新版本（" + local + "）";
                self->appendLog("已是最新版本（" + local + "）");
            } else {
                state.updateCheckStatusText = failed;
                self->appendLog(failed);
            }
            self->publish();
        });
}

void CommandListener::startInPlaceUpdate() {
    // Needs a remembered release and no download in progress. A second press during a download
    // returns here, since both download paths share isDownloadingUpdate.
    if (!deps_.updateChecker || !state_.updateAvailable || !availableUpdate_ || state_.isDownloadingUpdate) return;
    state_.isDownloadingUpdate = true;
    // Reset to 0 so a leftover 1 from an earlier finished download is not shown at the start.
    state_.updateDownloadProgress = 0;
    appendLog("開始下載更新套件（" + availableUpdate_->version + "）...");
    publish();
    std::weak_ptr<CommandListener> weak = weak_from_this();
    deps_.updateChecker->downloadAndPrepareInPlaceUpdate(
        availableUpdate_->url, availableUpdate_->version,
        [weak](double fraction, const std::string&) {
            // Progress reports that arrive after the completion callback cleared
            // isDownloadingUpdate are dropped, so a late fraction cannot pull a finished bar back
            // below 1.
            if (auto self = weak.lock(); self && self->state_.isDownloadingUpdate) {
                self->state_.updateDownloadProgress = fraction;
                self->publish();
            }
        },
        [weak](UpdateChecker::Prepared result) {
            auto self = weak.lock();
            if (!self) return;
            self->state_.isDownloadingUpdate = false;
            // Prepared holds either an UpdateError or the staged path. Only the success branch
            // sets stagedUpdateAppURL, which restartAndApplyUpdate requires before it does
            // anything.
            if (const auto* error = std::get_if<UpdateChecker::UpdateError>(&result)) {
                self->appendLog("更新準備失敗：" + error->errorDescription());
            } else {
                const auto path = std::get<std::filesystem::path>(result).string();
                self->state_.stagedUpdateAppURL = path;
                self->state_.updateDownloadProgress = 1;
                self->state_.updateCheckStatusText = "更新已就緒，點擊「立即重啟」即可完成更新";
                self->appendLog("更新已解壓就緒：" + path);
            }
            self->publish();
        });
}

void CommandListener::downloadUpdateManually() {
    // Shares the isDownloadingUpdate flag with startInPlaceUpdate, so only one of the two
    // downloads can run at a time.
    if (!deps_.updateChecker || !availableUpdate_ || state_.isDownloadingUpdate) return;
    // A release without a file for this build names its page instead: that is for the browser.
    if (availableUpdate_->url == availableUpdate_->pageURL) return;
    state_.isDownloadingUpdate = true;
    state_.updateDownloadProgress = 0;
    publish();
    std::weak_ptr<CommandListener> weak = weak_from_this();
    deps_.updateChecker->downloadAndOpen(
        availableUpdate_->url,
        [weak](double fraction, const std::string&) {
            if (auto self = weak.lock(); self && self->state_.isDownloadingUpdate) {
                self->state_.updateDownloadProgress = fraction;
                self->publish();
            }
        },
        [weak](UpdateChecker::ManualDownload result) {
            auto self = weak.lock();
            if (!self) return;
            self->state_.isDownloadingUpdate = false;
            using Outcome = UpdateChecker::ManualDownload::Outcome;
            // Each outcome writes its own log line. Only saved sets progress to 1; after a failure
            // the bar keeps the last fraction that was reported.
            switch (result.outcome) {
            case Outcome::saved:
                self->state_.updateDownloadProgress = 1;
                self->appendLog("更新已下載：" + result.path.string());
                break;
            case Outcome::badStatus:
                // The numeric HTTP status goes only to the diagnostic log, while the in-app line
                // stays generic.
                diag::DiagLog::log("更新下載 HTTP " + std::to_string(result.status));
                self->appendLog("更新下載失敗：HTTP 狀態異常");
                break;
            case Outcome::downloadFailed:
                self->appendLog("更新下載失敗：" + result.error);
                break;
            case Outcome::saveFailed:
                self->appendLog("更新儲存失敗：" + result.error);
                break;
            }
            self->publish();
        });
}

void CommandListener::openUpdateReleasePage() {
    if (!deps_.updateChecker || !availableUpdate_) return;
    std::weak_ptr<CommandListener> weak = weak_from_this();
    // Only a failure to open is reported. A success changes no state, so nothing is published.
    deps_.updateChecker->openInBrowser(availableUpdate_->pageURL, [weak](std::optional<std::string> error) {
        auto self = weak.lock();
        if (self && error) self->appendLog("無法開啟發布頁面：" + *error);
    });
}

void CommandListener::restartAndApplyUpdate() {
    // Requires a path staged by a successful startInPlaceUpdate.
    if (!deps_.updateChecker || !state_.stagedUpdateAppURL) return;
    appendLog("正在啟動就地更新腳本並重啟...");
    auto checker = deps_.updateChecker;
    const std::filesystem::path staged = *state_.stagedUpdateAppURL;
    // With no install folder an empty path is handed to the checker.
    const std::filesystem::path current = deps_.installFolder.value_or("");
    std::weak_ptr<CommandListener> weak = weak_from_this();
    auto main = deps_.mainExecutor;
    // Writing the script and starting bash touch the disk: the worker does it.
    deps_.workerExecutor->post([checker, staged, current, weak, main] {
        auto error = checker->restartAndApplyUpdate(staged, current);
        // The result is carried back to the main executor, where the log and state are touched.
        // The application is ended only when the checker returned no error and a terminate hook is
        // set.
        main->post([weak, error] {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                self->appendLog("重啟更新失敗：" + error->errorDescription());
                return;
            }
            if (self->deps_.terminateApplication) self->deps_.terminateApplication();
        });
    });
}

} // namespace tevorin::core
