// The update checker against a local HTTPS release feed with a throwaway CA and throwaway signing
// keys: release selection, and every way a download can be bad, each leaving the install alone.
#include "core/UpdateChecker.hpp"
#include "core/UpdateArchive.hpp"
#include "fakes/FakeProcessRunner.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "platform_linux/CurlHttpClient.hpp"
#include "platform_linux/LinuxProcessRunner.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;
using tevorin::core::UpdateArchive;
using tevorin::core::UpdateChecker;
using tevorin::test_support::ChildProcess;
using tevorin::test_support::TempDir;
using Code = UpdateChecker::UpdateError::Code;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and truncates the file. Binary mode keeps the bytes exact.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string. The relaunch test polls on that while its
// marker does not exist yet.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ASSERT inside a void helper only leaves this helper; the failure is still recorded for the
// calling test.
void run(const std::vector<std::string>& argv) {
    auto [status, out] = ChildProcess::run(argv, {}, 30s, true);
    ASSERT_EQ(status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << out;
}

// One feed for the whole suite: the certificates, keys and server are slow to make.
class Feed {
public:
    Feed() {
        const auto d = dir.path();
        // TLS hostname checking against an IP address needs an IP subjectAltName, which this
        // extension file supplies.
        write(d / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
        run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", (d / "ca.key").string(), "-out", ca(), "-days", "2", "-subj", "/CN=Tevorin test CA"});
        run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
        run({"/usr/bin/openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", ca(), "-CAkey",
             (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.pem").string(), "-days", "2", "-extfile",
             (d / "ext.cnf").string()});
        // "signing" is the trusted key. "other" signs only the AnotherKeysSignature case.
        for (const char* name : {"signing", "other"}) {
            run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out",
                 (d / (std::string(name) + ".pem")).string()});
        }
        // The exit status is not checked; a bad PEM shows up later as signature failures.
        auto [status, pem] = ChildProcess::run({"/usr/bin/openssl", "pkey", "-in", key("signing"), "-pubout"}, {}, 10s);
        trustedKey = UpdateArchive::rawPublicKeyFromPEM(pem);
        fs::create_directories(root());
        server = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", TEVORIN_SOURCE_DIR "/tests/support/https_feed.py",
                                     root().string(), (d / "server.pem").string(), (d / "server.key").string()},
            std::vector<std::string>{});
        // If no line arrives within 20 s, port stays 0, and every test's SetUp then fails.
        if (auto line = server->readLine(20s)) port = std::stoi(*line);
    }

    std::string ca() const { return dir.file("ca.pem"); }
    std::string key(const std::string& name) const { return dir.file(name + ".pem"); }
    fs::path root() const { return dir.path() / "www"; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + path; }

    // A signed release of a tiny program tree at www/dl/NAME/Tevorin-Student.tar.gz.
    std::string release(const std::string& name, const std::string& version, const std::string& signer = "signing") {
        const auto tree = dir.path() / ("tree-" + name);
        write(tree / "bin" / "tevorin-student", "#!/bin/sh\necho " + version + "\n");
        fs::permissions(tree / "bin" / "tevorin-student", fs::perms::owner_all, fs::perm_options::add);
        run({TEVORIN_SOURCE_DIR "/scripts/make-release", "--key", key(signer), "--out", (root() / "dl" / name).string(),
             "--version", version, "--tree", tree.string()});
        return "dl/" + name + "/Tevorin-Student.tar.gz";
    }

    // An archive made by hand (entries no release tool would write), then signed.
    std::string handMade(const std::string& name, const std::string& pythonEntries) {
        const auto archive = root() / "dl" / name / "Tevorin-Student.tar.gz";
        fs::create_directories(archive.parent_path());
        const std::string script = "import io, sys, tarfile\n"
                                   "t = tarfile.open(sys.argv[1], 'w:gz')\n"
                                   "def add(name, data=b'', kind=tarfile.REGTYPE, link=''):\n"
                                   "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
                                   "    i.size = len(data) if kind == tarfile.REGTYPE else 0; i.mode = 0o755\n"
                                   "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
                                   "add('tevorin/VERSION', b'9.0.0\\n')\n"
                                   "add('tevorin/bin/tevorin-student', b'#!/bin/sh\\n')\n" +
                                   pythonEntries + "t.close()\n";
        // In the script's add(), non-regular entries get size 0 and no data. Every entry gets mode
        // 0755.
        run({"/usr/bin/python3", "-c", script, archive.string()});
        run({TEVORIN_SOURCE_DIR "/scripts/make-release", "--key", key("signing"), "--sign", archive.string()});
        return "dl/" + name + "/Tevorin-Student.tar.gz";
    }

    TempDir dir;
    std::string trustedKey;
    std::unique_ptr<ChildProcess> server;
    int port = 0;
};

// Mimics a release record: a tag, a page URL and assets with download URLs. The ternary puts a
// comma before every asset but the first.
std::string releaseJSON(const std::string& tag, const std::vector<std::string>& assets) {
    std::string json =
        R"({"tag_name":")" + tag + R"(","html_url":"https://example.invalid/r/)" + tag + R"(","assets":[)";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        json += (i ? "," : "") + std::string(R"({"name":")") + assets[i] +
                R"(","browser_download_url":"https://example.invalid/d/)" + assets[i] + R"("})";
    }
    return json + "]}";
}

// The feed's releases: three in one repository, and the corner cases in others.
void writeReleaseFeed(Feed& f) {
    // main has latest = v2.0.0 and an index listing beta, then alpha, then stable, each with every
    // asset. teacheronly offers only the teacher archive. limited returns a message with no
    // tag_name.
    const auto api = f.root() / "api" / "repos" / "school";
    const auto all = std::vector<std::string>{"Tevorin-Teacher.tar.gz", "Tevorin-Alpha-Student.tar.gz",
                                              "Tevorin-Student.tar.gz", "Tevorin-Student.tar.gz.sig"};
    write(api / "main" / "releases" / "latest", releaseJSON("v2.0.0", all));
    write(api / "main" / "releases" / "index.json", "[" + releaseJSON("v2.2.0-beta.1", all) + "," +
                                                        releaseJSON("v2.1.0-alpha.2", all) + "," +
                                                        releaseJSON("v2.0.0", all) + "]");
    write(api / "teacheronly" / "releases" / "latest", releaseJSON("v2.0.0", {"Tevorin-Teacher.tar.gz"}));
    // Rate limited: an answer without a tag; the web page's redirect names it.
    write(api / "limited" / "releases" / "latest", R"({"message":"API rate limit exceeded"})");
    // For limited, the .redirect and .type side files next to the page paths carry the redirect
    // target and the content type.
    write(f.root() / "school" / "limited" / "releases" / "latest.redirect",
          f.url("school/limited/releases/tag/v3.0.1"));
    write(f.root() / "school" / "limited" / "releases" / "tag" / "v3.0.1", "<html></html>");
    write(f.root() / "school" / "limited" / "releases" / "tag" / "v3.0.1.type", "text/html");
}

// Function-local statics are built once, on first use. The comma expression runs writeReleaseFeed
// exactly once, after construction.
Feed& feed() {
    static Feed instance;
    static const bool written = (writeReleaseFeed(instance), true);
    (void)written;
    return instance;
}

class UpdateCheckerTest : public ::testing::Test {
protected:
    // Stops each test early instead of letting every request fail against port 0.
    void SetUp() override { ASSERT_NE(feed().port, 0) << "the HTTPS feed did not start"; }

    // Points the checker at one repository on the feed. Staging and temp live under a per-test
    // home; tmp is created so the download test can require that it ends empty.
    std::shared_ptr<UpdateChecker> checker(const std::string& repo, bool alpha = false,
                                           const std::string& localVersion = "1.9.9") {
        UpdateChecker::Config config;
        config.apiBase = feed().url("api/repos/school/" + repo);
        config.pageBase = feed().url("school/" + repo);
        config.localVersion = localVersion;
        config.isAlpha = alpha;
        config.trustedKey = feed().trustedKey;
        config.stagingRoot = home.path() / "data" / "tevorin" / "StagedUpdate";
        config.tempDir = home.path() / "tmp";
        fs::create_directories(config.tempDir);
        return UpdateChecker::create({http, prefs, processes, main, worker}, config);
    }

    // The HTTP client trusts only the test CA. These initializers call feed(), so the feed is
    // built before the first fixture runs.
    std::shared_ptr<tevorin::platform::linux_impl::CurlHttpClient> http =
        std::make_shared<tevorin::platform::linux_impl::CurlHttpClient>(
            tevorin::platform::linux_impl::CurlHttpClient::Options{feed().ca()});
    std::shared_ptr<tevorin::platform::linux_impl::LinuxProcessRunner> processes =
        std::make_shared<tevorin::platform::linux_impl::LinuxProcessRunner>();
    tevorin::platform::fake::MemoryPreferenceStore prefs;
    std::shared_ptr<tevorin::platform::fake::ManualExecutor> main =
        std::make_shared<tevorin::platform::fake::ManualExecutor>();
    std::shared_ptr<tevorin::platform::fake::ManualExecutor> worker =
        std::make_shared<tevorin::platform::fake::ManualExecutor>();
    TempDir home;
};

// A url starting with "feed:" is expanded by the test to an address on the local feed.
struct SelectionCase {
    const char* name;
    const char* repo;
    std::optional<UpdateChecker::Channel> channel;
    bool alpha;
    std::optional<std::string> version; // none: no answer
    std::string url;
};

// Lets gtest print a case by its name.
void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.name;
}

class ReleaseSelection : public UpdateCheckerTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ReleaseSelection, PicksTheReleaseAndTheAssetOfThisBuild) {
    const auto& c = GetParam();
    auto updates = checker(c.repo, c.alpha);
    updates->setPreferredChannel(c.channel);
    // lookup answers directly, without the executors.
    const auto info = updates->lookup();
    ASSERT_EQ(info.has_value(), c.version.has_value());
    if (!info) return;
    EXPECT_EQ(info->version, *c.version);
    // rfind(…, 0) == 0 is a starts-with test; substr(5) drops "feed:".
    const std::string url = c.url.rfind("feed:", 0) == 0 ? feed().url(c.url.substr(5)) : c.url;
    EXPECT_EQ(info->url, url);
    EXPECT_TRUE(info->isRelease);
}

using Channel = UpdateChecker::Channel;
// The alpha build takes the first alpha tag in the index and the Alpha-Student asset, even on the
// stable channel. teacheronly has no student asset, so the release page is returned. limited takes
// its version from the web redirect and builds the download URL on pageBase.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseSelection,
    ::testing::Values(SelectionCase{"StableByDefault", "main", std::nullopt, false, "v2.0.0",
                                    "https://example.invalid/d/Tevorin-Student.tar.gz"},
                      SelectionCase{"AlphaBuildTakesTheFirstAlphaTag", "main", std::nullopt, true, "v2.1.0-alpha.2",
                                    "https://example.invalid/d/Tevorin-Alpha-Student.tar.gz"},
                      SelectionCase{"PreviewTakesTheFirstRelease", "main", Channel::preview, false, "v2.2.0-beta.1",
                                    "https://example.invalid/d/Tevorin-Student.tar.gz"},
                      SelectionCase{"StableChosenByAnAlphaBuild", "main", Channel::stable, true, "v2.0.0",
                                    "https://example.invalid/d/Tevorin-Alpha-Student.tar.gz"},
                      SelectionCase{"OnlyATeacherArchiveFallsBackToThePage", "teacheronly", std::nullopt, false,
                                    "v2.0.0", "https://example.invalid/r/v2.0.0"},
                      SelectionCase{"RateLimitedFollowsTheWebRedirect", "limited", std::nullopt, false, "v3.0.1",
                                    "feed:school/limited/releases/download/v3.0.1/Tevorin-Student.tar.gz"},
                      SelectionCase{"NoFeedNoAnswer", "missing", std::nullopt, false, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCheckerTest, TheCheckAnswersOnTheMainExecutorAndComparesVersions) {
    // Against the feed's v2.0.0: local 1.9.9 is older, "2.0" is not older, and v2.0.1 is newer
    // than the feed.
    for (const auto& [local, newer] : {std::pair{"1.9.9", true}, {"2.0", false}, {"v2.0.1", false}}) {
        auto updates = checker("main", false, local);
        std::optional<UpdateChecker::UpdateInfo> result;
        bool answered = false, called = false;
        updates->checkForUpdate([&](std::optional<UpdateChecker::UpdateInfo> info, bool a) {
            result = std::move(info);
            answered = a;
            called = true;
        });
        // Running only the worker must not deliver the answer; it reaches the callback once main
        // runs.
        worker->runUntilIdle();
        EXPECT_FALSE(called) << "the completion belongs to the main executor";
        main->runUntilIdle();
        ASSERT_TRUE(called);
        EXPECT_TRUE(answered) << local;
        EXPECT_EQ(result.has_value(), newer) << local;
    }
}

// ---- download, verification and staging ----

struct DownloadCase {
    // make builds the case's archive on the feed and returns its feed-relative path. status is the
    // expected HTTP status, 0 when none.
    const char* name;
    std::function<std::string(Feed&)> make; // returns the path on the feed
    std::string tag;
    std::optional<Code> error;
    long status = 0;
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class Download : public UpdateCheckerTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(Download, EndsInItsErrorTextAndLeavesTheInstallAlone) {
    const auto& c = GetParam();
    const auto path = c.make(feed());
    const auto installed = home.path() / "install" / "tevorin";
    // This file stands for the running install, and it must read the same after every case.
    write(installed / "bin" / "tevorin-student", "installed 1.9.9");
    auto updates = checker("main");
    std::vector<std::pair<double, std::string>> progress;
    const auto result =
        updates->prepare(feed().url(path), c.tag, [&](double f, const std::string& t) { progress.emplace_back(f, t); });
    EXPECT_EQ(read(installed / "bin" / "tevorin-student"), "installed 1.9.9");
    // Checked in every case, good or bad.
    EXPECT_TRUE(fs::is_empty(home.path() / "tmp")) << "the work folder is always removed";
    const auto staged = updates->config().stagingRoot / "tevorin";
    if (!c.error) {
        ASSERT_TRUE(std::holds_alternative<fs::path>(result))
            << std::get<UpdateChecker::UpdateError>(result).errorDescription();
        EXPECT_EQ(std::get<fs::path>(result), staged);
        EXPECT_EQ(read(staged / "VERSION"), "2.0.0\n");
        EXPECT_EQ(read(staged / "bin" / "tevorin-student"), "#!/bin/sh\necho 2.0.0\n");
        ASSERT_FALSE(progress.empty());
        // The last report is 1.0 with the ready text; some earlier report must be the 100%
        // download text.
        EXPECT_EQ(progress.back(), (std::pair<double, std::string>{1.0, "更新已就緒，點擊重啟即可完成"}));
        EXPECT_TRUE(std::any_of(progress.begin(), progress.end(),
                                [](const auto& p) { return p.second == "正在下載更新 (100%)..."; }));
        return;
    }
    ASSERT_TRUE(std::holds_alternative<UpdateChecker::UpdateError>(result)) << "installed a bad update";
    const auto error = std::get<UpdateChecker::UpdateError>(result);
    EXPECT_EQ(error.code, *c.error) << error.errorDescription();
    EXPECT_EQ(error.statusCode, c.status);
    // A failed case must leave no staged tree behind.
    EXPECT_FALSE(fs::exists(staged)) << "nothing is staged from a bad download";
}

// Builds a good 2.0.0 release, then edits either the archive or its .sig in place.
std::string tampered(Feed& f, const std::string& name, const std::function<void(std::string&)>& edit,
                     bool signature = false) {
    const auto path = f.release(name, "2.0.0");
    const auto file = f.root() / (path + (signature ? ".sig" : ""));
    auto bytes = read(file);
    edit(bytes);
    write(file, bytes);
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Download,
    ::testing::Values(
        DownloadCase{"Good", [](Feed& f) { return f.release("good", "2.0.0"); }, "v2.0.0", std::nullopt},
        DownloadCase{"NotAnArchiveAddress", [](Feed&) { return std::string("dl/x/Tevorin-Student.dmg"); }, "v2.0.0",
                     Code::invalidAssetType},
        DownloadCase{"Http404", [](Feed&) { return std::string("dl/none/Tevorin-Student.tar.gz"); }, "v2.0.0",
                     Code::downloadFailed, 404},
        DownloadCase{"HtmlInsteadOfTheArchive",
                     [](Feed& f) {
                         // The .type side file makes the archive come back as HTML.
                         const auto path = f.release("html", "2.0.0");
                         write(f.root() / (path + ".type"), "text/html; charset=utf-8");
                         return path;
                     },
                     "v2.0.0", Code::invalidAssetType},
        DownloadCase{"Truncated",
                     [](Feed& f) { return tampered(f, "truncated", [](std::string& b) { b.resize(b.size() / 2); }); },
                     "v2.0.0", Code::signatureInvalid},
        DownloadCase{"OneByteChanged",
                     [](Feed& f) { return tampered(f, "flipped", [](std::string& b) { b[b.size() / 2] ^= 1; }); },
                     "v2.0.0", Code::signatureInvalid},
        DownloadCase{"WrongSignature",
                     [](Feed& f) {
                         // Flips one bit of byte 40 of the signature file.
                         return tampered(
                             f, "badsig", [](std::string& b) { b[40] ^= 1; }, true);
                     },
                     "v2.0.0", Code::signatureInvalid},
        DownloadCase{"NoSignature",
                     [](Feed& f) {
                         // With the .sig gone, the result is signatureInvalid, not a separate
                         // code.
                         const auto path = f.release("nosig", "2.0.0");
                         fs::remove(f.root() / (path + ".sig"));
                         return path;
                     },
                     "v2.0.0", Code::signatureInvalid},
        DownloadCase{"AnotherKeysSignature", [](Feed& f) { return f.release("otherkey", "2.0.0", "other"); }, "v2.0.0",
                     Code::signatureMismatch},
        DownloadCase{"DotDotEntry", [](Feed& f) { return f.handMade("dotdot", "add('tevorin/../../evil', b'x')\n"); },
                     "v9.0.0", Code::mountFailed},
        DownloadCase{"AbsoluteEntry", [](Feed& f) { return f.handMade("absolute", "add('/tmp/evil', b'x')\n"); },
                     "v9.0.0", Code::mountFailed},
        DownloadCase{"LinkOutOfTheTree",
                     [](Feed& f) {
                         // The symlink points out of the tree, and the next entry is written
                         // through it.
                         return f.handMade("link", "add('tevorin/lib', kind=tarfile.SYMTYPE, link='../../..')\n"
                                                   "add('tevorin/lib/evil', b'x')\n");
                     },
                     "v9.0.0", Code::mountFailed},
        DownloadCase{"VersionIsNotTheTag", [](Feed& f) { return f.release("replayed", "2.0.0"); }, "v2.5.0",
                     Code::versionMismatch},
        DownloadCase{"OlderThanTheRunningOne", [](Feed& f) { return f.release("older", "1.9.0"); }, "1.9.0",
                     Code::notNewer}),
    [](const auto& info) { return std::string(info.param.name); });

// The manual way over real HTTPS: the archive's bytes land in the download folder and the opener is
// asked to open them; a missing file is a status, not a saved error page.
TEST_F(UpdateCheckerTest, TheManualDownloadSavesTheArchiveAndHandsItToTheOpener) {
    // Only the downloads folder is set. The opener is a fake that records what it is asked to
    // spawn.
    UpdateChecker::Config config;
    config.downloadsFolder = home.path() / "Downloads";
    auto opener = std::make_shared<tevorin::platform::fake::FakeProcessRunner>();
    auto updates = UpdateChecker::create({http, prefs, opener, main, worker}, config);
    const auto fetch = [&](const std::string& url) {
        std::optional<UpdateChecker::ManualDownload> result;
        updates->downloadAndOpen(
            url, [](double, const std::string&) {}, [&](UpdateChecker::ManualDownload r) { result = std::move(r); });
        // Work passes back and forth between the executors, so both are run until neither has
        // anything left to do.
        while (worker->runUntilIdle() + main->runUntilIdle() > 0) {
        }
        // With no callback, the result is a default ManualDownload.
        return result.value_or(UpdateChecker::ManualDownload{});
    };

    const auto path = feed().release("manual", "2.0.0");
    const auto saved = fetch(feed().url(path));
    ASSERT_EQ(saved.outcome, UpdateChecker::ManualDownload::Outcome::saved) << saved.error;
    EXPECT_EQ(saved.path, home.path() / "Downloads" / "Tevorin-Student.tar.gz");
    EXPECT_EQ(read(saved.path), read(feed().root() / path));
    ASSERT_EQ(opener->spawns.size(), 1u);
    // The saved file is handed to xdg-open.
    EXPECT_EQ(opener->spawns[0].argv, (std::vector<std::string>{"xdg-open", saved.path.string()}));

    const auto missing = fetch(feed().url("dl/none/Tevorin-Student.tar.gz"));
    EXPECT_EQ(missing.outcome, UpdateChecker::ManualDownload::Outcome::badStatus);
    EXPECT_EQ(missing.status, 404);
    // Only the first archive is in Downloads; the 404 saved nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "Downloads"), fs::directory_iterator()), 1);
}

// The user-facing texts are compared byte for byte.
TEST(UpdateErrorText, TamperingAndHttpStatusReadAsTheUserSeesThem) {
    EXPECT_EQ((UpdateChecker::UpdateError{Code::signatureInvalid}.errorDescription()),
              "更新檔簽章驗證失敗，已中止安裝（可能遭竄改）");
    EXPECT_EQ((UpdateChecker::UpdateError{Code::downloadFailed, 404}.errorDescription()), "下載更新檔失敗（HTTP 404）");
}

// ---- the relaunch script ----

TEST(RelaunchScript, ReplacesTheProgramAndStartsItAgain) {
    TempDir dir;
    // The current tree has a file the staged tree lacks, to show that the tree is replaced rather
    // than merged.
    const auto current = dir.path() / "app" / "tevorin";
    const auto staged = dir.path() / "staged" / "tevorin";
    const auto marker = dir.path() / "started";
    // Whichever program starts writes its name into the marker file.
    write(current / "bin" / "tevorin-student", "#!/bin/sh\necho old > " + marker.string() + "\n");
    write(current / "old-only", "x");
    write(staged / "bin" / "tevorin-student", "#!/bin/sh\necho new > " + marker.string() + "\n");
    fs::permissions(staged / "bin" / "tevorin-student", fs::perms::owner_all, fs::perm_options::add);
    const auto script = dir.path() / "apply.sh";
    write(script, UpdateChecker::relaunchScript());
    // The old process is already gone: a child that has exited and been reaped.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The script takes the old pid, the current tree and the staged tree, in that order.
    auto [status, out] = ChildProcess::run(
        {"/bin/bash", script.string(), std::to_string(gone), current.string(), staged.string()}, {}, 20s, true);
    EXPECT_EQ(status, 0) << out;
    // Polls for up to 100 × 50 ms = 5 s.
    for (int i = 0; i < 100 && read(marker).empty(); ++i)
        std::this_thread::sleep_for(50ms); // the new program starts detached
    EXPECT_EQ(read(marker), "new\n");
    EXPECT_FALSE(fs::exists(current / "old-only")) << "the old tree is replaced, not merged";
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(script)) << "the script removes itself";
}

TEST(RelaunchScript, IsNeverStartedWithoutAStagedTreeOrATarget) {
    TempDir dir;
    tevorin::platform::fake::MemoryPreferenceStore prefs;
    auto processes = std::make_shared<tevorin::platform::linux_impl::LinuxProcessRunner>();
    UpdateChecker::Config config;
    config.tempDir = dir.path();
    // No HTTP client or executors are needed to try a restart.
    auto updates = UpdateChecker::create({nullptr, prefs, processes, nullptr, nullptr}, config);
    // The staged folder does not exist, so the launch fails with the restart error text.
    const auto error = updates->restartAndApplyUpdate(dir.path() / "missing", dir.path() / "app");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorDescription(), "更新重啟腳本啟動失敗");
    EXPECT_TRUE(updates->restartAndApplyUpdate(dir.path(), "").has_value()) << "no target folder";
}

} // namespace
