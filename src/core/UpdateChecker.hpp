#pragma once
// Asks the release feed (a GitHub Releases REST interface) whether a newer build exists, downloads
// and verifies it, stages it, and hands the swap to a relaunch script. Stateless: the update
// controller owns what the user sees. The blocking parts (`lookup`, `prepare`) run on the blocking
// executor; every completion is posted to the main executor.
// Thread-safety: call its members from the main thread; only the worker runs `lookup` and `prepare`,
// and the worker must be one that may wait (a download can take minutes), never a link's queue.
#include "platform/Executor.hpp"
#include "platform/HttpClient.hpp"
#include "platform/PreferenceStore.hpp"
#include "platform/ProcessRunner.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace boost::json {
class object;
}

namespace tevorin::core {

class UpdateChecker : public std::enable_shared_from_this<UpdateChecker> {
public:
    enum class Channel { stable, preview };
    static constexpr const char* channelKey = "tevorin.updateChannel";

    struct UpdateInfo {
        std::string version; // the tag as published
        std::string url;     // the archive, or the release page when none matches this build
        std::string pageURL;
        bool isRelease = true;
        bool operator==(const UpdateInfo&) const = default;
    };

    struct UpdateError {
        enum class Code {
            downloadFailed,
            invalidAssetType,
            mountFailed,
            noAppBundleFound,
            scriptExecutionFailed,
            signatureInvalid,
            signatureMismatch,
            versionMismatch,
            notNewer,
        };
        Code code;
        long statusCode = 0; // downloadFailed
        std::string errorDescription() const;
    };

    struct Config {
        std::string apiBase;  // e.g. https://api.github.com/repos/OWNER/NAME (no trailing slash needed)
        std::string pageBase; // e.g. https://github.com/OWNER/NAME
        std::optional<std::string> token;
        std::string localVersion;
        bool isAlpha = false;
        bool isTeacher = false;
        std::string trustedKey;            // raw Ed25519 public key, 32 bytes
        std::filesystem::path stagingRoot; // <data>/tevorin/StagedUpdate
        std::filesystem::path tempDir;
        std::uint64_t maxArchiveBytes = 512ULL << 20;
        // Where manual downloads go; empty: the user's download folder, looked up at each download.
        std::filesystem::path downloadsFolder;
        // The archive and its signature stay beside the staged tree (stagedArchive()), for a guard
        // that checks them again itself before it installs anything.
        bool keepSignedArchive = false;
    };

    // What a manual download came to.
    struct ManualDownload {
        enum class Outcome { saved, downloadFailed, badStatus, saveFailed };
        Outcome outcome = Outcome::downloadFailed;
        std::filesystem::path path;           // saved
        std::string error;                    // downloadFailed, saveFailed
        long status = 0;                      // badStatus
        std::optional<std::string> openError; // saved, but the desktop's opener did not start
    };

    struct Dependencies {
        std::shared_ptr<platform::HttpClient> http;
        platform::PreferenceStore& prefs;
        std::shared_ptr<platform::ProcessRunner> processes;
        platform::ExecutorPtr main;
        // Lookups, downloads and unpacking, which may hold it for minutes: never the I/O pool.
        platform::ExecutorPtr blockingExecutor;
    };

    using Progress = std::function<void(double fraction, const std::string& text)>;
    using Prepared = std::variant<std::filesystem::path, UpdateError>;

    static std::shared_ptr<UpdateChecker> create(Dependencies deps, Config config);

    // Version order: the numbers in each string, compared piece by piece, missing pieces 0.
    static bool isOlder(std::string_view a, std::string_view than);
    static std::string normalize(std::string_view version);
    std::string assetName() const;

    std::optional<Channel> preferredChannel() const;
    void setPreferredChannel(std::optional<Channel> channel);
    const Config& config() const { return config_; }

    void checkForUpdate(std::function<void(std::optional<UpdateInfo>, bool answered)> completion);
    // `tag` is the release's version as the feed named it; the archive must carry the same.
    void downloadAndPrepareInPlaceUpdate(std::string url, std::string tag, Progress progress,
                                         std::function<void(Prepared)> completion);
    // The manual way: the file at `url` is saved in the download folder under a safe, free name and
    // handed to the desktop's opener. Progress and completion arrive on the main executor.
    void downloadAndOpen(std::string url, Progress progress, std::function<void(ManualDownload)> completion);
    // Shows a web page in the user's browser; the error when it could not be started.
    void openInBrowser(std::string url, std::function<void(std::optional<std::string> error)> completion);
    // An http or https address with a host and nothing a command line could misread.
    static bool isWebURL(std::string_view url);
    // Starts the relaunch script; on success the caller ends the application.
    std::optional<UpdateError> restartAndApplyUpdate(const std::filesystem::path& staged,
                                                     const std::filesystem::path& current);

    // The blocking steps, on the caller's thread (the worker).
    std::optional<UpdateInfo> lookup();
    Prepared prepare(const std::string& url, const std::string& tag, const Progress& progress);
    ManualDownload fetchIntoDownloads(const std::string& url, const Progress& progress);

    // Where a kept archive lies once staged; its signature has ".sig" added.
    std::filesystem::path stagedArchive() const { return config_.stagingRoot / "update.tar.gz"; }

    // The fixed relaunch script; arguments: own process id, current folder, staged folder.
    static const char* relaunchScript();

private:
    UpdateChecker(Dependencies deps, Config config);
    std::vector<std::pair<std::string, std::string>> apiHeaders() const;
    std::optional<UpdateInfo> latestRelease();
    std::optional<UpdateInfo> infoFromRelease(const boost::json::object& release) const;
    std::optional<UpdateInfo> webRedirectFallback();
    // Reports whole percents only, with the in-place download's text.
    platform::HttpClient::Progress percentReporter(const Progress& progress) const;
    Prepared stage(const std::filesystem::path& work, const std::string& url, const std::string& tag,
                   const Progress& progress);

    Dependencies deps_;
    Config config_;
};

// The running installation's folder (holding bin/ and VERSION), when it is a self-contained one that
// an update may replace; none for a packaged install under /usr.
std::optional<std::filesystem::path> selfContainedInstallFolder(const std::filesystem::path& executable);

} // namespace tevorin::core
