/*
 * Drives the update flow the window offers: automatic and manual release checks, the in-place
 * update (download and stage, then restart), a manual download, and opening the release page. Most
 * actions start work in the checker or on the blocking executor and take the answer in a callback
 * holding a weak reference, so a controller destroyed in the meantime is skipped. Results land in
 * status_ and the in-app log, and changes are published through onStatusChanged. When a guard is
 * configured, the restart is handed to it instead: applyThroughGuard passes it the staged archive,
 * then guardAnswered and askGuard poll it on a timer until it is ready, fails or runs out of
 * polls.
 */
#include "core/UpdateController.hpp"

#include "diag/DiagLog.hpp"
#include "platform/GuardedWork.hpp"

namespace tevorin::core {

// The constructor is private, so create is the way to build one. Returning a shared_ptr is what
// lets weak_from_this in the callbacks yield a usable weak reference.
std::shared_ptr<UpdateController> UpdateController::create(Dependencies dependencies) {
    return std::shared_ptr<UpdateController>(new UpdateController(std::move(dependencies)));
}

// Silent unless a newer release is found; the answered flag is ignored, so a failure shows
// nothing.
void UpdateController::checkForUpdates() {
    if (!deps_.checker) return;
    std::weak_ptr<UpdateController> weak = weak_from_this();
    deps_.checker->checkForUpdate([weak](std::optional<UpdateChecker::UpdateInfo> info, bool) {
        auto self = weak.lock();
        if (!self || !info) return;
        self->rememberAvailableUpdate(*info);
        self->deps_.log.append("發現新版本（" + info->version + "），可前往 GitHub 下載");
        self->publish();
    });
}

// Fills the published flag and URLs, and keeps the full release in availableUpdate_ for the
// download, in-place and release-page actions.
void UpdateController::rememberAvailableUpdate(UpdateChecker::UpdateInfo info) {
    status_.updateAvailable = true;
    status_.updateURL = info.url;
    status_.updatePageURL = info.pageURL;
    availableUpdate_ = std::move(info);
}

// Drops reports once the download is no longer marked running. For example, a late 0.9 arriving
// after success set 1 leaves the bar at 1.
void UpdateController::showProgress(double fraction) {
    if (!status_.isDownloadingUpdate) return;
    status_.updateDownloadProgress = fraction;
    publish();
}

void UpdateController::checkForUpdatesManually() {
    // A press while a check is pending is ignored, so only one manual check runs at a time.
    if (status_.isCheckingUpdate) return;
    deps_.log.append("正在檢查更新…");
    const std::string failed = "檢查失敗（無法連線 GitHub）";
    // Without a checker the failure text is published at once and the busy flag is never raised.
    if (!deps_.checker) {
        status_.updateCheckStatusText = failed;
        deps_.log.append(failed);
        publish();
        return;
    }
    status_.isCheckingUpdate = true;
    publish();
    std::weak_ptr<UpdateController> weak = weak_from_this();
    const std::string local = deps_.checker->config().localVersion;
    // The answered flag separates "no newer release" (up-to-date text with the local version) from
    // a failed request (failure text). isCheckingUpdate is cleared in every case so the next press
    // is accepted.
    deps_.checker->checkForUpdate([weak, local, failed](std::optional<UpdateChecker::UpdateInfo> info, bool answered) {
        auto self = weak.lock();
        if (!self) return;
        auto& state = self->status_;
        state.isCheckingUpdate = false;
        if (info) {
            self->rememberAvailableUpdate(*info);
            state.updateCheckStatusText = "發現新版本（" + info->version + "）";
            self->deps_.log.append(state.updateCheckStatusText);
        } else if (answered) {
            state.updateCheckStatusText = "目前已是最新版本（" + local + "）";
            self->deps_.log.append("已是最新版本（" + local + "）");
        } else {
            state.updateCheckStatusText = failed;
            self->deps_.log.append(failed);
        }
        self->publish();
    });
}

void UpdateController::startInPlaceUpdate() {
    if (!deps_.checker || !status_.updateAvailable || !availableUpdate_ || status_.isDownloadingUpdate) return;
    // An install with no self-contained folder is refused before anything is downloaded. The log
    // points to the package manager, and status is neither changed nor published.
    if (!canApplyInPlace()) {
        deps_.log.append("本機以系統套件安裝：更新請由套件管理員（apt）取得");
        return;
    }
    status_.isDownloadingUpdate = true;
    // Reset to 0 so the bar does not start at a leftover 1 from an earlier download.
    status_.updateDownloadProgress = 0;
    deps_.log.append("開始下載更新套件（" + availableUpdate_->version + "）...");
    publish();
    std::weak_ptr<UpdateController> weak = weak_from_this();
    deps_.checker->downloadAndPrepareInPlaceUpdate(
        availableUpdate_->url, availableUpdate_->version,
        [weak](double fraction, const std::string&) {
            // Routed through showProgress, which ignores reports after completion has cleared the
            // running flag.
            if (auto self = weak.lock()) self->showProgress(fraction);
        },
        [weak](UpdateChecker::Prepared result) {
            auto self = weak.lock();
            if (!self) return;
            self->status_.isDownloadingUpdate = false;
            if (const auto* error = std::get_if<UpdateChecker::UpdateError>(&result)) {
                self->deps_.log.append("更新準備失敗：" + error->errorDescription());
            } else {
                const auto path = std::get<std::filesystem::path>(result).string();
                // The staged path is what restartAndApplyUpdate later requires; it is set only on
                // success.
                self->status_.stagedUpdateAppURL = path;
                self->status_.updateDownloadProgress = 1;
                self->status_.updateCheckStatusText = "更新已就緒，點擊「立即重啟」即可完成更新";
                self->deps_.log.append("更新已解壓就緒：" + path);
            }
            self->publish();
        });
}

void UpdateController::downloadUpdateManually() {
    // Shares isDownloadingUpdate with the in-place path, so the two downloads exclude each other.
    if (!deps_.checker || !availableUpdate_ || status_.isDownloadingUpdate) return;
    // A release without a file for this build names its page instead: that is for the browser.
    if (availableUpdate_->url == availableUpdate_->pageURL) return;
    status_.isDownloadingUpdate = true;
    status_.updateDownloadProgress = 0;
    publish();
    std::weak_ptr<UpdateController> weak = weak_from_this();
    deps_.checker->downloadAndOpen(
        availableUpdate_->url,
        [weak](double fraction, const std::string&) {
            if (auto self = weak.lock()) self->showProgress(fraction);
        },
        [weak](UpdateChecker::ManualDownload result) {
            auto self = weak.lock();
            if (!self) return;
            self->status_.isDownloadingUpdate = false;
            using Outcome = UpdateChecker::ManualDownload::Outcome;
            // Only saved sets progress to 1; each failure keeps the last reported fraction and
            // logs its own reason.
            switch (result.outcome) {
            case Outcome::saved:
                self->status_.updateDownloadProgress = 1;
                self->deps_.log.append("更新已下載：" + result.path.string());
                break;
            case Outcome::badStatus:
                // The numeric status goes only to the diagnostic log; the in-app line stays
                // generic.
                diag::DiagLog::log("更新下載 HTTP " + std::to_string(result.status));
                self->deps_.log.append("更新下載失敗：HTTP 狀態異常");
                break;
            case Outcome::downloadFailed:
                self->deps_.log.append("更新下載失敗：" + result.error);
                break;
            case Outcome::saveFailed:
                self->deps_.log.append("更新儲存失敗：" + result.error);
                break;
            }
            self->publish();
        });
}

void UpdateController::openUpdateReleasePage() {
    if (!deps_.checker || !availableUpdate_) return;
    std::weak_ptr<UpdateController> weak = weak_from_this();
    deps_.checker->openInBrowser(availableUpdate_->pageURL, [weak](std::optional<std::string> error) {
        auto self = weak.lock();
        if (self && error) self->deps_.log.append("無法開啟發布頁面：" + *error);
    });
}

void UpdateController::restartAndApplyUpdate() {
    if (!deps_.checker || !status_.stagedUpdateAppURL) return;
    // With a guard the checker's own restart script is bypassed entirely, and the guard installs
    // the staged archive instead.
    if (deps_.guard) {
        applyThroughGuard();
        return;
    }
    deps_.log.append("正在啟動就地更新腳本並重啟...");
    auto checker = deps_.checker;
    const std::filesystem::path staged = *status_.stagedUpdateAppURL;
    // An empty path is passed on when there is no install folder.
    const std::filesystem::path current = deps_.installFolder.value_or("");
    std::weak_ptr<UpdateController> weak = weak_from_this();
    auto main = deps_.mainExecutor;
    // Writing the script and starting bash touch the disk: off the main thread.
    deps_.blockingExecutor->post([checker, staged, current, weak, main] {
        auto error = checker->restartAndApplyUpdate(staged, current);
        // The result goes back to the main executor through postGuarded with the weak reference.
        // The body logs an error, or ends the application when there is none and a terminate hook
        // is set.
        platform::postGuarded(main, weak, [error](UpdateController& self) {
            if (error) {
                self.deps_.log.append("重啟更新失敗：" + error->errorDescription());
                return;
            }
            if (self.deps_.terminateApplication) self.deps_.terminateApplication();
        });
    });
}

namespace {

// The guard names what failed in the checker's words; anything else is its own reason.
std::string guardFailure(const std::string& error) {
    using Code = UpdateChecker::UpdateError::Code;
    // Maps the guard's error names onto the checker's codes, so a known failure reads the same as
    // the checker's own message.
    static const std::pair<const char*, Code> known[] = {{"signatureInvalid", Code::signatureInvalid},
                                                         {"signatureMismatch", Code::signatureMismatch},
                                                         {"notNewer", Code::notNewer},
                                                         {"noAppBundleFound", Code::noAppBundleFound},
                                                         {"mountFailed", Code::mountFailed}};
    // The match is exact and case-sensitive. For example, "notNewer" gets the notNewer
    // description, while "NotNewer" or any other text falls through to the generic line below.
    for (const auto& [name, code] : known)
        if (error == name) return UpdateChecker::UpdateError{code}.errorDescription();
    // An empty error gives the unknown-reason wording instead of empty parentheses.
    return "系統守護程式未安裝更新（" + (error.empty() ? std::string("原因不明") : error) + "）";
}

} // namespace

// The guard checks the archive's signature again, stops this process, swaps the installed tree
// and starts the new program with the same options; this side only hands it over and reports.
void UpdateController::applyThroughGuard() {
    // Blocks a second hand-over while one is in progress. The flag is cleared only in
    // guardAnswered, once polling stops.
    if (guardApplying_) return;
    guardApplying_ = true;
    deps_.log.append("正在交由系統守護程式驗證並安裝更新...");
    auto guard = deps_.guard;
    // The archive path comes from the checker, not from stagedUpdateAppURL, and its signature is
    // expected beside it with ".sig" appended: a.tar pairs with a.tar.sig.
    const auto archive = deps_.checker->stagedArchive().string();
    std::weak_ptr<UpdateController> weak = weak_from_this();
    auto main = deps_.mainExecutor;
    deps_.blockingExecutor->post([guard, archive, weak, main] {
        // The blocking call runs on the blocking executor. Its first answer starts the poll budget
        // at the full kGuardPolls.
        auto progress = guard->applyUpdate(archive, archive + ".sig");
        platform::postGuarded(main, weak,
                              [progress](UpdateController& self) { self.guardAnswered(progress, kGuardPolls); });
    });
}

// One poll round: the guard is queried off the main thread, and the answer returns to
// guardAnswered with the remaining count.
void UpdateController::askGuard(int pollsLeft) {
    auto guard = deps_.guard;
    std::weak_ptr<UpdateController> weak = weak_from_this();
    auto main = deps_.mainExecutor;
    deps_.blockingExecutor->post([guard, weak, main, pollsLeft] {
        auto progress = guard->updateProgress();
        platform::postGuarded(
            main, weak, [progress, pollsLeft](UpdateController& self) { self.guardAnswered(progress, pollsLeft); });
    });
}

void UpdateController::guardAnswered(const std::optional<platform::GuardChannel::UpdateProgress>& progress,
                                     int pollsLeft) {
    using State = platform::GuardChannel::UpdateProgress::State;
    // Polling continues only while the guard reports checking, polls remain and a timer factory
    // exists. With 1200 polls at 0.5 s that is about 600 seconds at most. Without timers, a
    // checking answer falls through to the timeout message.
    if (progress && progress->state == State::checking && pollsLeft > 0 && deps_.timers) {
        // The timer is created once and reused; startOnce arms it again for each round.
        if (!guardPoll_) guardPoll_ = deps_.timers->makeTimer(deps_.mainExecutor);
        std::weak_ptr<UpdateController> weak = weak_from_this();
        guardPoll_->startOnce(kGuardPollSeconds, [weak, pollsLeft] {
            // Each round passes one poll fewer; at 0, a checking answer ends the wait.
            if (auto self = weak.lock()) self->askGuard(pollsLeft - 1);
        });
        return;
    }
    // Cleared on every final answer so a later restart can hand over again.
    guardApplying_ = false;
    // An empty optional means the guard gave no answer at all.
    if (!progress) {
        deps_.log.append("重啟更新失敗：系統守護程式沒有回應");
    } else if (progress->state == State::ready) {
        // The guard ends this process itself once the new tree is in place.
        deps_.log.append("更新已通過系統守護程式驗證，正在重啟...");
    } else if (progress->state == State::failed) {
        // The guard's error text is translated by guardFailure.
        deps_.log.append("重啟更新失敗：" + guardFailure(progress->error));
    } else {
        // Any other state ends here, including checking once polls run out or when there are no
        // timers.
        deps_.log.append("重啟更新失敗：系統守護程式逾時未完成驗證");
    }
}

} // namespace tevorin::core
