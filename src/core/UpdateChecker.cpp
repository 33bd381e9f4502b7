/*
 * Checks a GitHub-style release feed for a newer build, fetches and verifies its signed .tar.gz,
 * stages the unpacked tree, and starts a bash script that swaps the install folder after this
 * process exits. checkForUpdate, downloadAndPrepareInPlaceUpdate, downloadAndOpen and
 * openInBrowser each capture shared_from_this(), run the blocking step (lookup, prepare,
 * fetchIntoDownloads or the spawn) on the blocking executor, and post the result back to the main
 * executor. lookup picks a channel and then asks latestRelease, which falls back to
 * webRedirectFallback, or reads the release list. prepare makes a unique work folder that is
 * always deleted, and stage downloads, verifies, unpacks, checks VERSION and moves the tree under
 * stagingRoot. restartAndApplyUpdate runs last, with the staged folder that stage returned.
 */
#include "core/UpdateChecker.hpp"

#include "core/DeviceIdentity.hpp"
#include "core/DownloadFolder.hpp"
#include "core/UpdateArchive.hpp"
#include "diag/DiagLog.hpp"
#include "platform/XdgPaths.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <unistd.h>

namespace tevorin::core {

namespace {

// Lowercases byte by byte; the cast to unsigned char keeps bytes above 0x7f from reaching tolower
// as negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Every run of digits becomes one number and all other characters are skipped, so "v1.10.0-alpha2"
// yields [1, 10, 0, 2]; the alpha suffix counts as a fourth piece.
std::vector<long long> versionNumbers(std::string_view version) {
    std::vector<long long> numbers;
    std::size_t i = 0;
    while (i < version.size()) {
        if (!std::isdigit(static_cast<unsigned char>(version[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < version.size() && std::isdigit(static_cast<unsigned char>(version[end])))
            ++end;
        long long value = 0;
        const auto parsed = std::from_chars(version.data() + i, version.data() + end, value);
        if (parsed.ec == std::errc()) numbers.push_back(value); // a piece too large to parse is skipped
        i = end;
    }
    return numbers;
}

std::string joinURL(const std::string& base, std::string_view path) {
    std::string out = base;
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out + "/" + std::string(path);
}

// A missing key and a value that is not a string both give nullptr, so callers treat a wrongly
// typed field as absent.
const boost::json::string* stringField(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

// Thirty minutes, shared by the in-place and manual archive downloads.
constexpr std::chrono::seconds kDownloadTimeout{1800};
constexpr const char* kOpener = "xdg-open";

// Removes a file or folder tree on every path out of a download or staging attempt.
struct RemoveOnExit {
    std::filesystem::path path;
    ~RemoveOnExit() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace

// Only downloadFailed includes statusCode; a transport failure reports it as 0.
std::string UpdateChecker::UpdateError::errorDescription() const {
    switch (code) {
    case Code::downloadFailed:
        return "下載更新檔失敗（HTTP " + std::to_string(statusCode) + "）";
    case Code::invalidAssetType:
        return "此版本未提供自動安裝映像檔，請前往發布頁面下載";
    case Code::mountFailed:
        return "無法掛載磁碟映像檔";
    case Code::noAppBundleFound:
        return "磁碟映像檔內未找到應用程式套件";
    case Code::scriptExecutionFailed:
        return "更新重啟腳本啟動失敗";
    case Code::signatureInvalid:
        return "更新檔簽章驗證失敗，已中止安裝（可能遭竄改）";
    case Code::signatureMismatch:
        return "更新檔簽章身分與目前版本不符，已中止安裝";
    case Code::versionMismatch:
        return "更新檔版本與發布標籤不符，已中止安裝";
    case Code::notNewer:
        return "更新檔版本不比目前版本新，已中止安裝";
    }
    return {};
}

// Uses plain new because the constructor is private, and the result must be owned by a shared_ptr
// because every async member calls shared_from_this().
std::shared_ptr<UpdateChecker> UpdateChecker::create(Dependencies deps, Config config) {
    return std::shared_ptr<UpdateChecker>(new UpdateChecker(std::move(deps), std::move(config)));
}

UpdateChecker::UpdateChecker(Dependencies deps, Config config) : deps_(std::move(deps)), config_(std::move(config)) {}

// Pieces are compared left to right, with the shorter list padded with zeros: "1.9" vs "1.10"
// compares 9 < 10 and is older, while "1.2" vs "1.2.0" is equal and gives false, so no version is
// older than itself.
bool UpdateChecker::isOlder(std::string_view a, std::string_view than) {
    const auto left = versionNumbers(a);
    const auto right = versionNumbers(than);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const long long x = i < left.size() ? left[i] : 0;
        const long long y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y;
    }
    return false;
}

// Trims spaces, tabs and line ends, lowercases, and drops one leading 'v': " V2.0.1\n" becomes
// "2.0.1". A string of only whitespace gives "".
std::string UpdateChecker::normalize(std::string_view version) {
    const auto first = version.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = version.find_last_not_of(" \t\r\n");
    std::string out = lower(version.substr(first, last - first + 1));
    if (!out.empty() && out.front() == 'v') out.erase(0, 1);
    return lower(out);
}

// For example, an alpha teacher build gives "Tevorin-Alpha-Teacher.tar.gz"; the web fallback
// builds its download address from this name.
std::string UpdateChecker::assetName() const {
    return std::string("Tevorin-") + (config_.isAlpha ? "Alpha-" : "") + (config_.isTeacher ? "Teacher" : "Student") +
           ".tar.gz";
}

// Any stored text other than exactly "stable" or "preview" means no preference, and lookup then
// follows isAlpha.
std::optional<UpdateChecker::Channel> UpdateChecker::preferredChannel() const {
    const auto raw = deps_.prefs.string(channelKey);
    if (raw == "stable") return Channel::stable;
    if (raw == "preview") return Channel::preview;
    return std::nullopt;
}

// Clearing removes the key rather than storing an empty value, so preferredChannel reads nullopt
// again.
void UpdateChecker::setPreferredChannel(std::optional<Channel> channel) {
    if (!channel) {
        deps_.prefs.remove(channelKey);
    } else {
        deps_.prefs.setString(channelKey, *channel == Channel::stable ? "stable" : "preview");
    }
}

// The Authorization header is sent only for a non-empty token.
std::vector<std::pair<std::string, std::string>> UpdateChecker::apiHeaders() const {
    std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/vnd.github.v3+json"},
                                                             {"Cache-Control", "no-cache"}};
    if (config_.token && !config_.token->empty()) headers.emplace_back("Authorization", "Bearer " + *config_.token);
    return headers;
}

// A release without tag_name is rejected. The first .tar.gz asset whose name contains "alpha"
// exactly when this is an alpha build, and "teacher" exactly when it is a teacher build, wins. A
// stable student build skips "Tevorin-Teacher.tar.gz" and "Tevorin-Alpha-Student.tar.gz" and takes
// "Tevorin-Student.tar.gz". With no match, url stays the page address, which prepare refuses
// unless it ends in .tar.gz.
std::optional<UpdateChecker::UpdateInfo> UpdateChecker::infoFromRelease(const boost::json::object& release) const {
    const auto* tag = stringField(release, "tag_name");
    if (!tag) return std::nullopt;
    UpdateInfo info;
    info.version = std::string(*tag);
    const auto* page = stringField(release, "html_url");
    info.pageURL = page ? std::string(*page) : joinURL(config_.pageBase, "releases/latest");
    info.url = info.pageURL;
    if (const auto* assets = release.if_contains("assets"); assets && assets->is_array()) {
        for (const auto& asset : assets->as_array()) {
            const auto* object = asset.if_object();
            if (!object) continue;
            const auto* name = stringField(*object, "name");
            const auto* address = stringField(*object, "browser_download_url");
            if (!name || !address) continue;
            const auto lowered = lower(*name);
            if (!lowered.ends_with(".tar.gz")) continue;
            if ((lowered.find("alpha") != std::string::npos) != config_.isAlpha) continue;
            if ((lowered.find("teacher") != std::string::npos) != config_.isTeacher) continue;
            info.url = std::string(*address);
            break;
        }
    }
    return info;
}

// A transport error, a non-2xx status, unparsable JSON, a non-object body or a missing tag all
// fall through to the web fallback.
std::optional<UpdateChecker::UpdateInfo> UpdateChecker::latestRelease() {
    platform::HttpRequest request{joinURL(config_.apiBase, "releases/latest"), apiHeaders()};
    const auto response = deps_.http->get(request);
    if (!response.error && response.status >= 200 && response.status < 300) {
        boost::system::error_code ec;
        const auto json = boost::json::parse(response.body, ec);
        if (!ec && json.is_object()) {
            if (auto info = infoFromRelease(json.as_object())) return info;
        }
    }
    return webRedirectFallback();
}

// Without an answer from the API (a rate limit), the web page's redirect still names the tag.
std::optional<UpdateChecker::UpdateInfo> UpdateChecker::webRedirectFallback() {
    // With no page base there is no redirect to follow.
    if (config_.pageBase.empty()) return std::nullopt;
    platform::HttpRequest request{joinURL(config_.pageBase, "releases/latest"), {{"Accept", "text/html"}}};
    const auto response = deps_.http->get(request);
    // Relies on the client following the redirect and reporting where it ended in finalURL.
    if (response.error || response.finalURL.empty()) return std::nullopt;
    std::string path = response.finalURL;
    if (const auto scheme = path.find("://"); scheme != std::string::npos) {
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    std::vector<std::string> components;
    for (std::size_t start = 0; start < path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    // A "tag" component must appear somewhere; the version is then taken from the last component,
    // and a path that ends in "tag" itself names nothing.
    if (std::find(components.begin(), components.end(), "tag") == components.end()) return std::nullopt;
    const std::string tag = components.back();
    if (tag == "tag") return std::nullopt;
    UpdateInfo info;
    info.version = tag;
    // No asset list is available here, so the address is guessed from assetName(); if that asset
    // is absent, the download fails with its HTTP status.
    info.url = joinURL(config_.pageBase, "releases/download/" + tag + "/" + assetName());
    info.pageURL = joinURL(config_.pageBase, "releases/tag/" + tag);
    return info;
}

// An empty apiBase turns checking off. An explicit channel preference wins; otherwise alpha builds
// use preview. Preview reads the first ten releases in feed order and returns the first object.
// Alpha builds skip tags without "alpha", while other builds take the first object even if it has
// no tag_name, which then gives nullopt. Failures on this path have no web fallback.
std::optional<UpdateChecker::UpdateInfo> UpdateChecker::lookup() {
    if (config_.apiBase.empty()) return std::nullopt;
    const auto channel = preferredChannel();
    const bool preview = channel ? *channel == Channel::preview : config_.isAlpha;
    if (!preview) return latestRelease();
    platform::HttpRequest request{joinURL(config_.apiBase, "releases?per_page=10"), apiHeaders()};
    const auto response = deps_.http->get(request);
    if (response.error || response.status < 200 || response.status >= 300) return std::nullopt;
    boost::system::error_code ec;
    const auto json = boost::json::parse(response.body, ec);
    if (ec || !json.is_array()) return std::nullopt;
    for (const auto& release : json.as_array()) {
        const auto* object = release.if_object();
        if (!object) continue;
        if (config_.isAlpha) {
            const auto* tag = stringField(*object, "tag_name");
            if (!tag || lower(*tag).find("alpha") == std::string::npos) continue;
        }
        return infoFromRelease(*object);
    }
    return std::nullopt;
}

// `answered` tells the caller the feed named a release at all, so "up to date" (answered, no info)
// differs from "could not check" (not answered). Info is handed on only when the local version is
// strictly older.
void UpdateChecker::checkForUpdate(std::function<void(std::optional<UpdateInfo>, bool)> completion) {
    auto self = shared_from_this();
    deps_.blockingExecutor->post([self, completion = std::move(completion)] {
        auto info = self->lookup();
        const bool answered = info.has_value();
        std::optional<UpdateInfo> newer;
        if (info) {
            // For example, local "1.4.2" and remote "v1.5.0" compare [1,4,2] with [1,5,0], so the
            // update is offered.
            const bool isNewer = isOlder(self->config_.localVersion, info->version);
            diag::DiagLog::log("更新檢查：遠端 " + info->version + " vs 本機 " + self->config_.localVersion + "（" +
                               normalize(info->version) + " vs " + normalize(self->config_.localVersion) + "）→ " +
                               (isNewer ? "有新版本" : "已是最新"));
            if (isNewer) newer = std::move(info);
        }
        self->deps_.main->post([completion, newer = std::move(newer), answered] { completion(newer, answered); });
    });
}

void UpdateChecker::downloadAndPrepareInPlaceUpdate(std::string url, std::string tag, Progress progress,
                                                    std::function<void(Prepared)> completion) {
    auto self = shared_from_this();
    // Without this wrapper, progress would run on the worker; the fraction and text are copied
    // into each posted call so they outlive the worker's values.
    auto main = deps_.main;
    // Progress hops to the main executor like the completion.
    Progress onMain = [main, progress](double fraction, const std::string& text) {
        main->post([progress, fraction, text] { progress(fraction, text); });
    };
    deps_.blockingExecutor->post(
        [self, url = std::move(url), tag = std::move(tag), onMain, completion = std::move(completion)] {
            auto result = self->prepare(url, tag, onMain);
            self->deps_.main->post([completion, result = std::move(result)] { completion(result); });
        });
}

// The type check ignores any query or fragment, so "…/Tevorin-Student.tar.gz?x=1" passes before
// any network use. Each attempt gets its own UUID-named folder, and the cleanup object is created
// before stage, so every return deletes the download and whatever unpacked tree was not moved out.
UpdateChecker::Prepared UpdateChecker::prepare(const std::string& url, const std::string& tag,
                                               const Progress& progress) {
    const std::string path = url.substr(0, url.find_first_of("?#"));
    if (!lower(path).ends_with(".tar.gz")) return UpdateError{UpdateError::Code::invalidAssetType};
    std::error_code ec;
    const auto work = config_.tempDir / ("tevorin_update_" + makeUUIDText());
    std::filesystem::create_directories(work, ec);
    if (ec) return UpdateError{UpdateError::Code::downloadFailed};
    RemoveOnExit cleanup{work};
    return stage(work, url, tag, progress);
}

// Each reporter keeps its own lastPercent, so a new download starts reporting again. An unknown
// total (0) reports nothing, and received bytes over total clamp to 1.0. For example, 5,123,456 of
// 10,000,000 is 0.5123, reported once as 51%.
platform::HttpClient::Progress UpdateChecker::percentReporter(const Progress& progress) const {
    return [progress, lastPercent = -1](std::uint64_t received, std::uint64_t total) mutable {
        if (total == 0) return;
        const double fraction = std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
        const int percent = static_cast<int>(std::floor(fraction * 100));
        if (percent == lastPercent) return;
        lastPercent = percent;
        progress(fraction, "正在下載更新 (" + std::to_string(percent) + "%)...");
    };
}

UpdateChecker::Prepared UpdateChecker::stage(const std::filesystem::path& work, const std::string& url,
                                             const std::string& tag, const Progress& progress) {
    using Code = UpdateError::Code;
    std::error_code ec;
    const auto archive = work / "update.tar.gz";
    platform::HttpRequest request{url, {}, config_.maxArchiveBytes, kDownloadTimeout};
    const auto response = deps_.http->download(request, archive, percentReporter(progress));
    // A transport failure has no HTTP status, so 0 is reported.
    if (response.error) return UpdateError{Code::downloadFailed, 0};
    if (response.status < 200 || response.status > 299) return UpdateError{Code::downloadFailed, response.status};
    // An HTML body means a page was served instead of the archive.
    if (lower(response.contentType).find("html") != std::string::npos) return UpdateError{Code::invalidAssetType};

    // The signature lies beside the archive; without one nothing is installed.
    const auto signature = work / "update.tar.gz.sig";
    // The signature is a small file: at most 4096 bytes and 60 seconds. A failed fetch is treated
    // as an invalid signature, not as a download error.
    platform::HttpRequest signatureRequest{url + ".sig", {}, 4096, std::chrono::seconds(60)};
    const auto signed_ = deps_.http->download(signatureRequest, signature, {});
    progress(1.0, "正在解壓並準備更新...");
    if (signed_.error || signed_.status < 200 || signed_.status > 299) return UpdateError{Code::signatureInvalid};
    // Only a sound signature by trustedKey continues; a sound one by another key is reported apart
    // as signatureMismatch.
    switch (UpdateArchive::verify(archive, signature, config_.trustedKey)) {
    case UpdateArchive::Verdict::invalid:
        return UpdateError{Code::signatureInvalid};
    case UpdateArchive::Verdict::otherSigner:
        return UpdateError{Code::signatureMismatch};
    case UpdateArchive::Verdict::valid:
        break;
    }

    const auto unpacked = work / "unpacked";
    // The unpack error text goes only to the log; the user sees mountFailed.
    if (auto error = UpdateArchive::unpack(archive, unpacked)) {
        diag::DiagLog::log("更新檔解壓失敗：" + *error);
        return UpdateError{Code::mountFailed};
    }
    const auto app = unpacked / UpdateArchive::topFolder;
    std::string version;
    {
        // Only the first line of VERSION is read; a missing file leaves it empty. The tree must
        // also hold bin/tevorin-student as a regular file.
        std::ifstream in(app / "VERSION");
        std::getline(in, version);
    }
    if (version.empty() || !std::filesystem::is_regular_file(app / "bin" / "tevorin-student", ec))
        return UpdateError{Code::noAppBundleFound};
    // The version is signed with the archive: an old signed release cannot be replayed under a new tag.
    if (normalize(version) != normalize(tag)) return UpdateError{Code::versionMismatch};
    // The archive must be strictly newer: local "2.1" and archive "2.1.0" are equal, so it is
    // refused as notNewer.
    if (!isOlder(config_.localVersion, version)) return UpdateError{Code::notNewer};

    // Any earlier staged tree is removed first. Each filesystem call overwrites ec, so only the
    // rename's result decides what follows.
    const auto staged = config_.stagingRoot / UpdateArchive::topFolder;
    std::filesystem::create_directories(config_.stagingRoot, ec);
    std::filesystem::remove_all(staged, ec);
    std::filesystem::rename(app, staged, ec);
    // A cross-device rename fails, so the tree is copied recursively, keeping symlinks as links
    // instead of following them.
    if (ec) { // another file system
        ec.clear();
        std::filesystem::copy(
            app, staged, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    }
    if (ec) {
        diag::DiagLog::log("更新暫存失敗：" + ec.message());
        std::filesystem::remove_all(staged, ec);
        return UpdateError{Code::noAppBundleFound};
    }
    // The kept files go to stagingRoot/update.tar.gz and .sig; otherwise they are deleted with the
    // work folder. If either cannot be kept, the staged tree is removed, and an archive already
    // kept may remain.
    if (config_.keepSignedArchive) {
        const auto kept = stagedArchive();
        auto keptSignature = kept;
        keptSignature += ".sig";
        const auto keep = [&ec](const std::filesystem::path& from, const std::filesystem::path& to) {
            std::filesystem::rename(from, to, ec);
            if (ec) { // another file system
                ec.clear();
                std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
            }
            return !ec;
        };
        if (!keep(archive, kept) || !keep(signature, keptSignature)) {
            diag::DiagLog::log("更新暫存失敗：" + ec.message());
            std::filesystem::remove_all(staged, ec);
            return UpdateError{Code::noAppBundleFound};
        }
    }
    progress(1.0, "更新已就緒，點擊重啟即可完成");
    // Success is the staged folder path, which restartAndApplyUpdate expects.
    return staged;
}

bool UpdateChecker::isWebURL(std::string_view url) {
    const std::string lowered = lower(url.substr(0, 8));
    const std::size_t hostStart = lowered.starts_with("https://") ? 8 : lowered.starts_with("http://") ? 7 : 0;
    if (hostStart == 0 || url.size() == hostStart || url[hostStart] == '/') return false;
    return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

void UpdateChecker::downloadAndOpen(std::string url, Progress progress,
                                    std::function<void(ManualDownload)> completion) {
    auto self = shared_from_this();
    auto main = deps_.main;
    Progress onMain = [main, progress](double fraction, const std::string& text) {
        main->post([progress, fraction, text] { progress(fraction, text); });
    };
    deps_.blockingExecutor->post([self, url = std::move(url), onMain, completion = std::move(completion)] {
        auto result = self->fetchIntoDownloads(url, onMain);
        self->deps_.main->post([completion, result = std::move(result)] { completion(result); });
    });
}

// Steps in order: check the address, resolve the folder (the platform folder is looked up on each
// call when none is configured), download to the hidden partial file, check status and type,
// choose the name, keep the file, then start the opener. A failed opener still counts as saved,
// with openError set.
UpdateChecker::ManualDownload UpdateChecker::fetchIntoDownloads(const std::string& url, const Progress& progress) {
    using Outcome = ManualDownload::Outcome;
    const auto failed = [](Outcome outcome, std::string error) {
        ManualDownload result;
        result.outcome = outcome;
        result.error = std::move(error);
        return result;
    };
    if (!isWebURL(url)) return failed(Outcome::downloadFailed, "不支援的下載位址");
    const DownloadFolder folder(config_.downloadsFolder.empty() ? std::filesystem::path(platform::downloadsFolder())
                                                                : config_.downloadsFolder);
    if (auto error = folder.ensureExists()) return failed(Outcome::saveFailed, *error);
    // The transfer runs under a hidden name in the folder itself, so keeping it is a rename there.
    RemoveOnExit cleanup{folder.partialFile()};
    platform::HttpRequest request{url, {}, config_.maxArchiveBytes, kDownloadTimeout};
    const auto response = deps_.http->download(request, cleanup.path, percentReporter(progress));
    if (response.error) return failed(Outcome::downloadFailed, *response.error);
    // A bad status carries the number and leaves the error text empty.
    if (response.status < 200 || response.status > 299) {
        ManualDownload result;
        result.outcome = Outcome::badStatus;
        result.status = response.status;
        return result;
    }
    // A web page in place of the file (the release page) is not something to save and open.
    if (lower(response.contentType).find("html") != std::string::npos)
        return failed(Outcome::downloadFailed, UpdateError{UpdateError::Code::invalidAssetType}.errorDescription());
    // The opener picks its program by the name: only an archive, what the feed offers, keeps its own
    // (a ".desktop" or script name could make the desktop run the file).
    auto name = DownloadFolder::safeFileName(url, assetName());
    // The check ignores case, so "X.TAR.GZ" is kept; any other name, for example one ending in
    // ".desktop", is replaced by assetName().
    if (!lower(name).ends_with(".tar.gz")) name = assetName();
    auto kept = folder.keep(cleanup.path, name);
    // keep yields either an error text or the final path of the saved file.
    if (const auto* error = std::get_if<std::string>(&kept)) return failed(Outcome::saveFailed, *error);
    ManualDownload result;
    result.outcome = Outcome::saved;
    result.path = std::get<std::filesystem::path>(kept);
    // The path is passed as one argument with no shell between, and the opener runs in the
    // download folder.
    result.openError = deps_.processes->spawnDetached({kOpener, result.path.string()}, folder.path().string());
    if (result.openError) diag::DiagLog::log("更新檔開啟失敗：" + *result.openError);
    return result;
}

void UpdateChecker::openInBrowser(std::string url, std::function<void(std::optional<std::string>)> completion) {
    // A refused address is still answered through the main executor, so the completion never runs
    // inside this call.
    if (!isWebURL(url)) {
        deps_.main->post([completion] { completion(std::string("不支援的網址")); });
        return;
    }
    auto self = shared_from_this();
    deps_.blockingExecutor->post([self, url = std::move(url), completion = std::move(completion)] {
        auto error = self->deps_.processes->spawnDetached({kOpener, url}, platform::homeDirectory());
        self->deps_.main->post([completion, error] { completion(error); });
    });
}

// The script polls the old process every 0.2 s up to 50 times, about 10 seconds, then goes on even
// if it is still running. Whether the swap succeeds or not, it starts target/bin/tevorin-student
// in a new session with no standard streams, then deletes itself.
const char* UpdateChecker::relaunchScript() {
    // Every path arrives as an argument; the text never changes. The new tree is copied beside the
    // old one first, so a failed copy leaves the installed program as it was.
    return R"SCRIPT(#!/bin/bash
pid="$1"; target="$2"; staged="$3"
for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
if [ -d "$staged" ] && [ -n "$target" ]; then
  rm -rf -- "$target.new"
  if cp -a -- "$staged" "$target.new"; then
    rm -rf -- "$target.old"
    mv -- "$target" "$target.old" && mv -- "$target.new" "$target" && rm -rf -- "$target.old" "$staged"
  else
    rm -rf -- "$target.new"
  fi
fi
setsid "$target/bin/tevorin-student" </dev/null >/dev/null 2>&1 &
rm -f -- "$0"
)SCRIPT";
}

std::optional<UpdateChecker::UpdateError> UpdateChecker::restartAndApplyUpdate(const std::filesystem::path& staged,
                                                                               const std::filesystem::path& current) {
    const UpdateError failed{UpdateError::Code::scriptExecutionFailed};
    // An empty current folder would make the script's swap step do nothing, so it is refused here.
    if (current.empty() || !std::filesystem::is_directory(staged)) return failed;
    const auto script = config_.tempDir / ("tevorin_apply_" + makeUUIDText() + ".sh");
    {
        // The stream is checked after writing, so a failed open or write both count as failure.
        std::ofstream out(script, std::ios::trunc);
        out << relaunchScript();
        if (!out) return failed;
    }
    // Arguments follow relaunchScript's order: this process id, current folder, staged folder. The
    // working folder "/" keeps the script off folders it may rename.
    auto error = deps_.processes->spawnDetached(
        {"/bin/bash", script.string(), std::to_string(::getpid()), current.string(), staged.string()}, "/");
    // On failure the script is removed here; on success the script removes itself.
    if (error) {
        diag::DiagLog::log("更新重啟腳本啟動失敗：" + *error);
        std::error_code ignored;
        std::filesystem::remove(script, ignored);
        return failed;
    }
    return std::nullopt;
}

// Two parents up from the resolved executable: "/opt/tevorin/bin/tevorin-student" gives
// "/opt/tevorin", accepted only when that folder holds a regular VERSION file. weakly_canonical
// resolves symlinks first, so a link to the binary leads to the real install.
std::optional<std::filesystem::path> selfContainedInstallFolder(const std::filesystem::path& executable) {
    std::error_code ec;
    const auto folder = std::filesystem::weakly_canonical(executable, ec).parent_path().parent_path();
    if (ec || folder.empty()) return std::nullopt;
    if (!std::filesystem::is_regular_file(folder / "VERSION", ec)) return std::nullopt;
    return folder;
}

} // namespace tevorin::core
