/*
 * Drives UpdateController through whole update flows using fakes: automatic and manual checks,
 * in-place staging, hand-over to a guard, manual downloads, and opening the release page. The
 * UpdateFlow fixture wires an UpdateChecker and a controller over two manual executors, a fake
 * HTTP client answering by URL, a fake process runner, an in-memory log and manual timers. useFeed
 * must run before start. pump drains both executors so that queued work has finished before any
 * assertion. Tests then read status() and the exact log lines for what the user is shown, and the
 * spawned argv lists for what was launched.
 */
#include "core/UpdateController.hpp"
#include "core/UpdateArchive.hpp"
#include "fakes/FakeHttpClient.hpp"
#include "fakes/FakeProcessRunner.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "fakes/RecordingGuardChannel.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace tevorin;

namespace {

class UpdateFlow : public ::testing::Test {
protected:
    // The downloads folder exists up front so a manual download has a real place to save to; one
    // case later swaps the path for a plain file.
    UpdateFlow() { std::filesystem::create_directories(downloads); }
    // `installFolder`: the self-contained folder an update replaces; none for a packaged install.
    // `guard`: the root guard the student runs under, which installs releases itself.
    void useFeed(const std::string& localVersion,
                 std::optional<std::string> installFolder = std::string("/opt/tevorin-student"),
                 std::shared_ptr<platform::GuardChannel> guard = nullptr, std::string trustedKey = {}) {
        core::UpdateChecker::Config config;
        config.trustedKey = std::move(trustedKey);
        // The archive and its signature are kept for hand-over only when a guard is passed in.
        config.keepSignedArchive = guard != nullptr;
        config.apiBase = "https://feed.example/api";
        config.localVersion = localVersion;
        config.tempDir = home.path();
        config.stagingRoot = home.path() / "staged";
        config.downloadsFolder = downloads;
        // The controller and the checker share the same main and worker executors, so pump covers
        // the work of both.
        controller = core::UpdateController::create({
            .mainExecutor = main,
            .blockingExecutor = worker,
            .log = log,
            .checker = core::UpdateChecker::create(
                {.http = http, .prefs = prefs, .processes = processes, .main = main, .blockingExecutor = worker},
                config),
            .installFolder = std::move(installFolder),
            .terminateApplication = [this] { ++terminations; },
            .guard = std::move(guard),
            .timers = &timers,
        });
    }
    // What the node does at start.
    void start() { controller->checkForUpdates(); }
    // Work finishing on one executor can queue more on the other, so both are drained again until
    // a round where neither reports any work run.
    void pump() {
        while (main->runUntilIdle() + worker->runUntilIdle() > 0) {
        }
    }
    // Only an exact, whole-line match counts.
    bool logged(const std::string& line) const {
        return std::find(log.lines().begin(), log.lines().end(), line) != log.lines().end();
    }
    const core::UpdateStatus& status() const { return controller->status(); }

    // Announces v2.0.0 with one asset named for the student build. The asset URL answers 404 by
    // default, so a test that needs a real download overrides it.
    void publishRelease() {
        platform::HttpResponse latest;
        latest.status = 200;
        latest.body = R"({"tag_name":"v2.0.0","html_url":"https://feed.example/releases/tag/v2.0.0",)"
                      R"("assets":[{"name":"Tevorin-Student.tar.gz",)"
                      R"("browser_download_url":"https://feed.example/dl/Tevorin-Student.tar.gz"}]})";
        http->answers["https://feed.example/api/releases/latest"] = latest;
        platform::HttpResponse missing;
        missing.status = 404;
        http->answers["https://feed.example/dl/Tevorin-Student.tar.gz"] = missing;
    }
    test_support::TempDir home;
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<platform::fake::ManualExecutor> worker = std::make_shared<platform::fake::ManualExecutor>();
    platform::fake::MemoryPreferenceStore prefs;
    std::shared_ptr<platform::fake::FakeProcessRunner> processes =
        std::make_shared<platform::fake::FakeProcessRunner>();
    std::shared_ptr<platform::fake::FakeHttpClient> http = std::make_shared<platform::fake::FakeHttpClient>();
    std::filesystem::path downloads = home.path() / "Downloads";
    core::InAppLog log;
    platform::fake::ManualClock clock;
    // Timers fire only when the test advances this clock, which makes the guard polling steps
    // deterministic.
    platform::fake::ManualTimerFactory timers{clock};
    // Counts calls to terminateApplication, to show whether the controller ended the process
    // itself.
    int terminations = 0;
    std::shared_ptr<core::UpdateController> controller;
    // The same asset URL that publishRelease serves, used to override its answer.
    static constexpr const char* kAsset = "https://feed.example/dl/Tevorin-Student.tar.gz";
};

TEST_F(UpdateFlow, ANewerReleaseIsAnnouncedFetchedAndItsFailureReported) {
    publishRelease();
    useFeed("1.0.0");
    start();
    pump();
    // The automatic check runs once at start and already marks the update as available.
    EXPECT_TRUE(logged("發現新版本（v2.0.0），可前往 GitHub 下載")) << "the automatic check at start";
    EXPECT_TRUE(status().updateAvailable);

    controller->checkForUpdatesManually();
    EXPECT_TRUE(logged("正在檢查更新…"));
    // The checking flag is set synchronously and stays on until the queued check is pumped.
    EXPECT_TRUE(status().isCheckingUpdate);
    pump();
    EXPECT_FALSE(status().isCheckingUpdate);
    EXPECT_EQ(status().updateCheckStatusText, "發現新版本（v2.0.0）");

    controller->startInPlaceUpdate();
    EXPECT_TRUE(status().isDownloadingUpdate);
    EXPECT_TRUE(logged("開始下載更新套件（v2.0.0）..."));
    // A second start while one download runs is ignored, which the count of exactly one start line
    // below confirms.
    controller->startInPlaceUpdate(); // ignored while one runs
    pump();
    EXPECT_FALSE(status().isDownloadingUpdate);
    EXPECT_TRUE(logged("更新準備失敗：下載更新檔失敗（HTTP 404）"));
    const auto& lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "開始下載更新套件（v2.0.0）..."), 1);
    // A failed download leaves nothing staged.
    EXPECT_FALSE(status().stagedUpdateAppURL);

    // With nothing staged, a restart neither logs the relaunch line nor spawns anything.
    controller->restartAndApplyUpdate(); // nothing is staged
    pump();
    EXPECT_FALSE(logged("正在啟動就地更新腳本並重啟..."));
    EXPECT_TRUE(processes->spawns.empty());
}

TEST_F(UpdateFlow, APackagedInstallIsLeftToThePackageManager) {
    publishRelease();
    // With no install folder the install counts as packaged: in-place updates are refused
    // synchronously, with a log line, and no download ever begins.
    useFeed("1.0.0", std::nullopt);
    start();
    pump();
    ASSERT_TRUE(status().updateAvailable);
    EXPECT_FALSE(controller->canApplyInPlace());
    controller->startInPlaceUpdate();
    EXPECT_FALSE(status().isDownloadingUpdate);
    EXPECT_TRUE(logged("本機以系統套件安裝：更新請由套件管理員（apt）取得"));
    pump();
    EXPECT_FALSE(logged("開始下載更新套件（v2.0.0）..."));
}

// Under the guard the student only hands the signed archive over: the guard checks it again,
// installs it and restarts the student itself; what it decides is what the user reads.
TEST_F(UpdateFlow, UnderTheGuardTheSignedArchiveIsHandedToTheGuardWhoseVerdictIsReported) {
    using test_support::ChildProcess;
    using namespace std::chrono_literals;
    // Builds a minimal release tree, makes an ed25519 key with openssl, and runs the make-release
    // script to produce a signed archive and its .sig. The public half of the key becomes the
    // checker's trusted key.
    const auto tree = home.path() / "tree";
    std::filesystem::create_directories(tree / "bin");
    std::ofstream(tree / "bin" / "tevorin-student") << "#!/bin/sh\n";
    std::filesystem::permissions(tree / "bin" / "tevorin-student", std::filesystem::perms::owner_all);
    const auto key = home.path() / "key.pem";
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()},
          {TEVORIN_SOURCE_DIR "/scripts/make-release", "--key", key.string(), "--out", (home.path() / "out").string(),
           "--version", "2.0.0", "--tree", tree.string()}}) {
        auto [status, out] = ChildProcess::run(step, {}, 30s, true);
        // On failure, the step's output is printed with the assertion.
        ASSERT_EQ(status, 0) << out;
    }
    const auto pem = ChildProcess::run({"/usr/bin/openssl", "pkey", "-in", key.string(), "-pubout"}, {}, 10s).second;
    const auto bytes = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    publishRelease();
    // Overrides the 404 set by publishRelease with the real archive, and serves the signature at
    // the asset URL plus ".sig".
    http->answers[kAsset].status = 200;
    http->answers[kAsset].body = bytes(home.path() / "out" / "Tevorin-Student.tar.gz");
    http->answers[std::string(kAsset) + ".sig"].status = 200;
    http->answers[std::string(kAsset) + ".sig"].body = bytes(home.path() / "out" / "Tevorin-Student.tar.gz.sig");
    auto guard = std::make_shared<platform::fake::RecordingGuardChannel>();
    useFeed("1.0.0", std::string("/opt/tevorin"), guard, core::UpdateArchive::rawPublicKeyFromPEM(pem));
    start();
    pump();
    controller->startInPlaceUpdate();
    pump();
    // Staging must have succeeded before the guard steps. If it did not, the last log line shows
    // why.
    ASSERT_TRUE(status().stagedUpdateAppURL) << (log.lines().empty() ? "" : log.lines().back());

    using State = platform::GuardChannel::UpdateProgress::State;
    // The guard replies that it is still checking, so the controller keeps polling instead of
    // reporting a result.
    guard->updateAnswer = platform::GuardChannel::UpdateProgress{State::checking, ""};
    controller->restartAndApplyUpdate();
    pump();
    // The staged archive under staged/update.tar.gz is handed over along with its .sig path beside
    // it, and its bytes equal the downloaded asset.
    const auto kept = home.path() / "staged" / "update.tar.gz";
    ASSERT_EQ(guard->updates.size(), 1u);
    EXPECT_EQ(guard->updates[0], std::make_pair(kept.string(), kept.string() + ".sig"));
    EXPECT_EQ(bytes(kept), http->answers[kAsset].body);
    // Under the guard no relaunch process is spawned by the student.
    EXPECT_TRUE(processes->spawns.empty()) << "the user's own relaunch script ran";

    // Still checking: asked again later, and a second press hands nothing over twice.
    controller->restartAndApplyUpdate();
    // Polling happens on each kGuardPollSeconds tick. The second press above did not add a second
    // hand-over.
    timers.advance(core::UpdateController::kGuardPollSeconds);
    pump();
    EXPECT_EQ(guard->updates.size(), 1u);
    // A failed verdict with reason signatureMismatch becomes a specific user-facing log line.
    guard->updateAnswer = platform::GuardChannel::UpdateProgress{State::failed, "signatureMismatch"};
    timers.advance(core::UpdateController::kGuardPollSeconds);
    pump();
    EXPECT_TRUE(logged("重啟更新失敗：更新檔簽章身分與目前版本不符，已中止安裝"));

    guard->updateAnswer = platform::GuardChannel::UpdateProgress{State::ready, ""};
    controller->restartAndApplyUpdate();
    pump();
    EXPECT_TRUE(logged("更新已通過系統守護程式驗證，正在重啟..."));
    // A ready verdict is logged, but terminateApplication is not called.
    EXPECT_EQ(terminations, 0) << "the guard ends this process itself";

    // With no answer from the guard, the restart is reported as failed because the guard did not
    // respond.
    guard->updateAnswer.reset();
    controller->restartAndApplyUpdate();
    pump();
    EXPECT_TRUE(logged("重啟更新失敗：系統守護程式沒有回應"));
}

TEST_F(UpdateFlow, UpToDateAndUnreachableFeedsSayWhichItIs) {
    publishRelease();
    // The local version "2.0" is not older than v2.0.0, so the automatic check stays silent.
    useFeed("2.0");
    start();
    pump();
    EXPECT_FALSE(status().updateAvailable) << "the automatic check speaks only of newer releases";
    controller->checkForUpdatesManually();
    pump();
    EXPECT_EQ(status().updateCheckStatusText, "目前已是最新版本（2.0）");
    EXPECT_TRUE(logged("已是最新版本（2.0）"));

    // With no answers at all, the feed cannot be reached, and the status text reports a connection
    // failure rather than "up to date".
    http->answers.clear();
    controller->checkForUpdatesManually();
    pump();
    EXPECT_EQ(status().updateCheckStatusText, "檢查失敗（無法連線 GitHub）");
    EXPECT_TRUE(logged("檢查失敗（無法連線 GitHub）"));
    controller->startInPlaceUpdate();
    // A failed check leaves no newer release behind, so an in-place update does not start.
    EXPECT_FALSE(status().isDownloadingUpdate) << "nothing newer was found";
}

struct ManualDownloadCase {
    const char* name;
    // notFound keeps publishRelease's 404 answer; unreachable removes the asset answer;
    // folderIsAFile serves the archive but makes the downloads path a plain file.
    enum class Answer { served, notFound, unreachable, folderIsAFile } answer;
    const char* line; // the log line, or its beginning for a save failure
};

void PrintTo(const ManualDownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class ManualUpdateDownload : public UpdateFlow, public ::testing::WithParamInterface<ManualDownloadCase> {};

TEST_P(ManualUpdateDownload, SavesOpensOrSaysWhatFailed) {
    using Answer = ManualDownloadCase::Answer;
    const auto& c = GetParam();
    publishRelease();
    platform::HttpResponse served;
    served.status = 200;
    served.body = "archive";
    if (c.answer == Answer::served) http->answers[kAsset] = served;
    if (c.answer == Answer::unreachable) http->answers.erase(kAsset);
    if (c.answer == Answer::folderIsAFile) {
        // This must happen before useFeed, which copies downloads into the checker config.
        downloads = home.path() / "not-a-folder";
        std::ofstream(downloads) << "x";
        http->answers[kAsset] = served;
    }
    useFeed("1.0.0");
    start();
    pump();
    ASSERT_TRUE(status().updateAvailable);
    EXPECT_EQ(status().updateURL, kAsset);
    EXPECT_EQ(status().updatePageURL, "https://feed.example/releases/tag/v2.0.0");

    controller->downloadUpdateManually();
    EXPECT_TRUE(status().isDownloadingUpdate);
    pump();
    EXPECT_FALSE(status().isDownloadingUpdate);
    const auto saved = (downloads / "Tevorin-Student.tar.gz").string();
    // On success the log line is the case prefix followed by the saved path. For the other cases
    // it is the prefix alone.
    const std::string expected = c.answer == Answer::served ? c.line + saved : c.line;
    const auto& lines = log.lines();
    ASSERT_FALSE(lines.empty());
    if (c.answer == Answer::folderIsAFile) {
        // rfind at position 0 is a starts-with test: only the prefix of a save failure is fixed,
        // and the rest of the message may vary.
        EXPECT_EQ(lines.back().rfind(expected, 0), 0u) << lines.back();
    } else {
        EXPECT_EQ(lines.back(), expected);
    }
    if (c.answer == Answer::served) {
        ASSERT_EQ(processes->spawns.size(), 1u);
        // The saved file is opened with xdg-open, and progress ends at 1.0.
        EXPECT_EQ(processes->spawns[0].argv, (std::vector<std::string>{"xdg-open", saved}));
        EXPECT_EQ(status().updateDownloadProgress, 1.0);
    } else {
        EXPECT_TRUE(processes->spawns.empty());
    }
    EXPECT_FALSE(status().stagedUpdateAppURL) << "a manual download stages nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManualUpdateDownload,
    ::testing::Values(ManualDownloadCase{"served", ManualDownloadCase::Answer::served, "更新已下載："},
                      ManualDownloadCase{"notFound", ManualDownloadCase::Answer::notFound,
                                         "更新下載失敗：HTTP 狀態異常"},
                      ManualDownloadCase{"unreachable", ManualDownloadCase::Answer::unreachable,
                                         "更新下載失敗：Could not resolve host"},
                      ManualDownloadCase{"folderIsAFile", ManualDownloadCase::Answer::folderIsAFile, "更新儲存失敗："}),
    [](const auto& info) { return std::string(info.param.name); });

// The release has no asset for the student build, so updateURL falls back to the release page. A
// manual download then makes no request, the in-place update fails with a message pointing to the
// page, and only openUpdateReleasePage launches anything.
TEST_F(UpdateFlow, AReleaseWithoutAFileForThisBuildOffersItsPageOnly) {
    platform::HttpResponse latest;
    latest.status = 200;
    latest.body = R"({"tag_name":"v2.0.0","html_url":"https://feed.example/releases/tag/v2.0.0",)"
                  R"("assets":[{"name":"Tevorin-Teacher.tar.gz","browser_download_url":"https://feed.example/t"}]})";
    http->answers["https://feed.example/api/releases/latest"] = latest;
    useFeed("1.0.0");
    start();
    pump();
    ASSERT_EQ(status().updateURL, "https://feed.example/releases/tag/v2.0.0");
    EXPECT_EQ(status().updatePageURL, status().updateURL);
    // The request count is recorded here so the check below can prove that no download request was
    // made.
    const auto requests = http->requested.size();

    controller->downloadUpdateManually();
    EXPECT_FALSE(status().isDownloadingUpdate);
    pump();
    EXPECT_EQ(http->requested.size(), requests) << "the page is not downloaded as a file";
    controller->startInPlaceUpdate();
    pump();
    EXPECT_TRUE(logged("更新準備失敗：此版本未提供自動安裝映像檔，請前往發布頁面下載"));

    controller->openUpdateReleasePage();
    pump();
    ASSERT_EQ(processes->spawns.size(), 1u);
    EXPECT_EQ(processes->spawns[0].argv,
              (std::vector<std::string>{"xdg-open", "https://feed.example/releases/tag/v2.0.0"}));
}

TEST_F(UpdateFlow, AReleasePageThatIsNoWebAddressIsNotOpened) {
    platform::HttpResponse latest;
    latest.status = 200;
    // The release page uses a file: address rather than a web address, so opening it is refused
    // with a log line and nothing is spawned.
    latest.body = R"({"tag_name":"v2.0.0","html_url":"file:///etc/passwd","assets":[]})";
    http->answers["https://feed.example/api/releases/latest"] = latest;
    useFeed("1.0.0");
    start();
    pump();
    ASSERT_TRUE(status().updateAvailable);
    controller->openUpdateReleasePage();
    pump();
    EXPECT_TRUE(processes->spawns.empty());
    EXPECT_TRUE(logged("無法開啟發布頁面：不支援的網址"));
}

} // namespace
