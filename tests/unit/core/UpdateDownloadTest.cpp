/*
 * Drives UpdateChecker's manual download and browser opening against a fake HTTP client, a fake
 * process runner and two manual executors, all wired up in the ManualDownload fixture with every
 * file kept under a temporary home. Each test registers canned responses keyed by the exact URL
 * string. It then calls download(), which pumps the worker and main queues until both are idle,
 * and checks the outcome, the files in the download folder and the processes spawned.
 * Parameterised suites cover file names taken from the address and failing responses. Other tests
 * cover collision numbering, URL filtering and locating the user's download folder through
 * environment variables.
 */
#include "core/UpdateChecker.hpp"

#include "fakes/FakeHttpClient.hpp"
#include "fakes/FakeProcessRunner.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "support/Files.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace tevorin;
using core::UpdateChecker;
using Outcome = UpdateChecker::ManualDownload::Outcome;
namespace fs = std::filesystem;

namespace {

// Every test appends a final path segment to this base, so the saved file name is taken from that
// segment.
constexpr const char* kFeed = "https://feed.example/dl/";

class ManualDownload : public ::testing::Test {
protected:
    // The config is filled before create() so the checker's temporary files and downloads both
    // land under the fixture's temporary home. A test that needs a different config must call
    // create() again, as the user-folder test does.
    ManualDownload() {
        config.tempDir = home.path();
        config.downloadsFolder = downloads;
        checker = UpdateChecker::create({http, prefs, processes, main, worker}, config);
    }

    // Registers an answer for exactly this URL string. The body embeds the URL, so a saved file
    // shows which request produced it. The unreachable failure case skips this call and relies on
    // how the fake answers an unregistered address.
    void serve(const std::string& url, long status = 200, std::string type = "application/gzip") {
        platform::HttpResponse response;
        response.status = status;
        response.contentType = std::move(type);
        response.body = "archive from " + url;
        http->answers[url] = response;
    }
    // Every progress callback is recorded in progress, in arrival order. The completion callback
    // must fire exactly once. If it never fires, the expectation fails and a default
    // ManualDownload is returned, so the caller's assertions fail instead of dereferencing an
    // empty optional.
    UpdateChecker::ManualDownload download(const std::string& url) {
        std::optional<UpdateChecker::ManualDownload> result;
        checker->downloadAndOpen(
            url, [this](double fraction, const std::string& text) { progress.emplace_back(fraction, text); },
            [&](UpdateChecker::ManualDownload r) { result = std::move(r); });
        // Worker jobs post their results to main, and main tasks may queue more worker work. The
        // loop therefore repeats until one full pass over both queues runs nothing.
        while (worker->runUntilIdle() + main->runUntilIdle() > 0) {
        }
        EXPECT_TRUE(result.has_value());
        return result.value_or(UpdateChecker::ManualDownload{});
    }
    // Lists names only, one level deep. std::filesystem::directory_iterator throws if the folder
    // does not exist, so every caller relies on that folder being present.
    std::set<std::string> entries(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Owns the temporary home. It is declared before downloads because that member's initializer
    // calls home.path(), and members are initialised in declaration order.
    test_support::TempDir home;
    const fs::path downloads = home.path() / "Downloads";
    // Copied by value into create(), so changing it after construction has no effect until
    // create() is called again.
    UpdateChecker::Config config;
    std::shared_ptr<platform::fake::FakeHttpClient> http = std::make_shared<platform::fake::FakeHttpClient>();
    std::shared_ptr<platform::fake::FakeProcessRunner> processes =
        std::make_shared<platform::fake::FakeProcessRunner>();
    platform::fake::MemoryPreferenceStore prefs;
    // Queued jobs run only when the test calls runUntilIdle, which lets a test control how worker
    // and main tasks interleave.
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<platform::fake::ManualExecutor> worker = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<UpdateChecker> checker;
    // Each entry pairs the reported fraction with the text shown, so the last entry shows whether
    // the download ended at 100%.
    std::vector<std::pair<double, std::string>> progress;
};

TEST_F(ManualDownload, SavesTheFileInTheDownloadFolderAndOpensIt) {
    const std::string url = std::string(kFeed) + "Tevorin-Student.tar.gz";
    serve(url);
    const auto result = download(url);

    ASSERT_EQ(result.outcome, Outcome::saved) << result.error;
    EXPECT_EQ(result.path, downloads / "Tevorin-Student.tar.gz");
    EXPECT_EQ(test_support::readFile(result.path.string()), "archive from " + url);
    EXPECT_EQ(entries(downloads), std::set<std::string>{"Tevorin-Student.tar.gz"}) << "no partial file is left";
    ASSERT_EQ(processes->spawns.size(), 1u);
    // The saved path is its own argv element after xdg-open, not part of a command string.
    EXPECT_EQ(processes->spawns[0].argv, (std::vector<std::string>{"xdg-open", result.path.string()}));
    ASSERT_FALSE(progress.empty());
    // The final progress report must be fraction 1.0 together with its 100% text, not merely any
    // report.
    EXPECT_EQ(progress.back(), (std::pair<double, std::string>{1.0, "正在下載更新 (100%)..."}));
}

// lastPiece is the final URL segment as sent, still percent-encoded. saved is the file name
// expected inside the download folder.
struct NameCase {
    const char* name;
    const char* lastPiece; // of the address
    const char* saved;
};

// GoogleTest uses this overload when printing a parameter, so failure messages show only the case
// name and never the raw bytes of lastPiece.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileNames : public ManualDownload, public ::testing::WithParamInterface<NameCase> {};

TEST_P(HostileNames, StayInsideTheDownloadFolder) {
    const auto& c = GetParam();
    // The query string is appended so the name must come from the path alone. For example,
    // ".tar.gz?x=1" must not be read as part of the file name.
    const std::string url = std::string(kFeed) + c.lastPiece + "?x=1";
    serve(url);
    const auto result = download(url);

    ASSERT_EQ(result.outcome, Outcome::saved) << result.error;
    EXPECT_EQ(result.path, downloads / c.saved);
    EXPECT_EQ(entries(downloads), std::set<std::string>{c.saved});
    // config.tempDir is the home itself, so a home holding only Downloads also shows that every
    // temporary file written during the download was removed.
    EXPECT_EQ(entries(home.path()), std::set<std::string>{"Downloads"}) << "nothing was written beside the folder";
}

// A decoded name is kept only when it ends in .tar.gz, compared case-insensitively as otherArchive
// shows. Any other case gets the fallback name. That covers other extensions, hidden names, a
// leading dash, empty or overlong names, decoded slashes or backslashes, dot names, control
// characters and invalid UTF-8. lineBreak shows that a valid extension alone is not enough. plain
// shows that %20 is decoded into a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileNames,
    ::testing::Values(NameCase{"plain", "Tevorin%20Student.tar.gz", "Tevorin Student.tar.gz"},
                      NameCase{"encodedParents", "..%2F..%2Fx", "Tevorin-Student.tar.gz"},
                      NameCase{"otherArchive", "Tevorin-Student-v2.0.0.TAR.GZ", "Tevorin-Student-v2.0.0.TAR.GZ"},
                      NameCase{"literalParents", "../../x.tar.gz", "x.tar.gz"}, // the address's path ends there
                      NameCase{"desktopEntry", "evil.desktop", "Tevorin-Student.tar.gz"},
                      NameCase{"script", "run.sh", "Tevorin-Student.tar.gz"},
                      NameCase{"hidden", ".bashrc", "Tevorin-Student.tar.gz"},
                      NameCase{"encodedDots", "%2E%2E", "Tevorin-Student.tar.gz"},
                      NameCase{"backslash", "a%5C..%5Cb", "Tevorin-Student.tar.gz"},
                      NameCase{"lineBreak", "a%0Ab.tar.gz", "Tevorin-Student.tar.gz"},
                      NameCase{"option", "-rf", "Tevorin-Student.tar.gz"},
                      NameCase{"empty", "", "Tevorin-Student.tar.gz"},
                      NameCase{"tooLong",
                               "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                               "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                               "Tevorin-Student.tar.gz"},
                      NameCase{"badUtf8", "%FF%FE.tar.gz", "Tevorin-Student.tar.gz"}),
    [](const auto& info) { return std::string(info.param.name); });

// The base name and " (1)" already exist, and " (2)" is a dangling symlink.
// std::filesystem::exists is false for a dangling link, so a check built on it would take " (2)".
// Expecting " (3)" shows the link entry itself counts as taken, and the final expectation shows
// the link was not written through.
TEST_F(ManualDownload, AnExistingFileOrLinkIsNeverReplaced) {
    fs::create_directories(downloads);
    std::ofstream(downloads / "Tevorin-Student.tar.gz") << "mine";
    std::ofstream(downloads / "Tevorin-Student (1).tar.gz") << "mine too";
    fs::create_symlink(home.path() / "elsewhere", downloads / "Tevorin-Student (2).tar.gz");
    const std::string url = std::string(kFeed) + "Tevorin-Student.tar.gz";
    serve(url);
    const auto result = download(url);

    ASSERT_EQ(result.outcome, Outcome::saved) << result.error;
    EXPECT_EQ(result.path, downloads / "Tevorin-Student (3).tar.gz");
    EXPECT_EQ(test_support::readFile((downloads / "Tevorin-Student.tar.gz").string()), "mine");
    EXPECT_EQ(test_support::readFile((downloads / "Tevorin-Student (1).tar.gz").string()), "mine too");
    EXPECT_TRUE(fs::is_symlink(downloads / "Tevorin-Student (2).tar.gz"));
    EXPECT_FALSE(fs::exists(home.path() / "elsewhere")) << "the link was followed";
}

// status 0 means serve() is skipped, so the fake has no answer registered for the URL.
struct FailureCase {
    const char* name;
    long status; // 0: the host cannot be reached
    const char* contentType;
    Outcome outcome;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadFailures : public ManualDownload, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailures, LeaveNothingBehindAndOpenNothing) {
    const auto& c = GetParam();
    const std::string url = std::string(kFeed) + "Tevorin-Student.tar.gz";
    if (c.status != 0) serve(url, c.status, c.contentType);
    const auto result = download(url);

    EXPECT_EQ(result.outcome, c.outcome);
    // The HTTP status is compared only for badStatus outcomes, the only ones that report it.
    if (c.outcome == Outcome::badStatus) {
        EXPECT_EQ(result.status, c.status);
    }
    EXPECT_TRUE(entries(downloads).empty());
    EXPECT_TRUE(processes->spawns.empty());
}

// serverError is served as gzip yet still gives badStatus, so the status is judged before the
// content type. webPageInstead has status 200 but an HTML type, and it fails as downloadFailed
// rather than being saved.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadFailures,
                         ::testing::Values(FailureCase{"notFound", 404, "text/plain", Outcome::badStatus},
                                           FailureCase{"serverError", 503, "application/gzip", Outcome::badStatus},
                                           FailureCase{"unreachable", 0, "", Outcome::downloadFailed},
                                           FailureCase{"webPageInstead", 200, "text/html; charset=utf-8",
                                                       Outcome::downloadFailed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManualDownload, OnlyWebAddressesAreFetchedOrOpened) {
    // Refused forms are: a non-HTTP scheme, an empty host, a path with no host, a space inside the
    // address, and a leading dash before the scheme. Each one must be rejected by isWebURL, by the
    // download and by openInBrowser alike.
    for (const std::string url : {"file:///etc/passwd", "ftp://feed.example/x", "https://", "https:///x",
                                  "https://feed.example/a b", "-https://feed.example/x"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(UpdateChecker::isWebURL(url));
        EXPECT_EQ(download(url).outcome, Outcome::downloadFailed);
        // The outer optional records that the callback ran. The inner one holds the refusal
        // reason, and it is empty on success.
        std::optional<std::optional<std::string>> opened;
        checker->openInBrowser(url, [&](std::optional<std::string> error) { opened = error; });
        while (worker->runUntilIdle() + main->runUntilIdle() > 0) {
        }
        ASSERT_TRUE(opened.has_value());
        EXPECT_TRUE(opened->has_value()) << "refused with a reason";
    }
    // Checked after every refusal, so rejection must happen before any HTTP request or spawn, not
    // after one fails.
    EXPECT_TRUE(http->requested.empty());
    EXPECT_TRUE(processes->spawns.empty());

    std::optional<std::optional<std::string>> opened;
    // An uppercase scheme is accepted and handed to xdg-open unchanged, so the check ignores case
    // without rewriting the address.
    checker->openInBrowser("HTTPS://feed.example/releases/tag/v2", [&](auto error) { opened = error; });
    while (worker->runUntilIdle() + main->runUntilIdle() > 0) {
    }
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(opened->has_value());
    ASSERT_EQ(processes->spawns.size(), 1u);
    EXPECT_EQ(processes->spawns[0].argv,
              (std::vector<std::string>{"xdg-open", "HTTPS://feed.example/releases/tag/v2"}));
}

// The user's download folder comes from user-dirs.dirs, and is made when missing.
TEST_F(ManualDownload, WithoutAFolderGivenTheUsersOwnIsUsed) {
    // Sets one variable for the test's scope. On destruction it restores the earlier value, or
    // unsets the variable if it had none. Failing ASSERTs return early from the test, so the
    // cleanup has to live in a destructor. The two instances are destroyed in reverse order of
    // declaration.
    struct Environment {
        std::string name, saved;
        bool had;
        Environment(std::string n, const std::string& value) : name(std::move(n)) {
            const char* old = std::getenv(name.c_str());
            had = old != nullptr;
            if (had) saved = old;
            setenv(name.c_str(), value.c_str(), 1);
        }
        ~Environment() {
            if (had) {
                setenv(name.c_str(), saved.c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    };
    Environment homeVariable("HOME", home.path().string());
    Environment configVariable("XDG_CONFIG_HOME", home.file("config"));
    fs::create_directories(home.path() / "config");
    // The $HOME inside the file must be expanded using the HOME variable set above. The non-ASCII
    // folder name checks that the path passes through unchanged.
    std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
    // The fixture's constructor already built a checker with the fixed folder, so the field is
    // cleared and a new checker is created to make it look the folder up.
    config.downloadsFolder.clear();
    checker = UpdateChecker::create({http, prefs, processes, main, worker}, config);
    const std::string url = std::string(kFeed) + "Tevorin-Student.tar.gz";
    serve(url);

    const auto result = download(url);
    ASSERT_EQ(result.outcome, Outcome::saved) << result.error;
    EXPECT_EQ(result.path, home.path() / "Téléchargements" / "Tevorin-Student.tar.gz");

    // This checker is still the one created above, yet the second download goes to HOME/Downloads.
    // That shows the folder is looked up again on each download rather than fixed at creation.
    fs::remove(home.path() / "config" / "user-dirs.dirs");
    EXPECT_EQ(download(url).path, home.path() / "Downloads" / "Tevorin-Student.tar.gz");
}

} // namespace
