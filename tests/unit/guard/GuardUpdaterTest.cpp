// Releases handed to the guard by the student: only the user's own files, signed by the pinned key,
// newer than what is installed, ever replace the installed tree, and then as root's alone.
#include "guard/GuardUpdater.hpp"

#include "core/UpdateArchive.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using tevorin::guard::GuardUpdater;
using tevorin::test_support::ChildProcess;
using tevorin::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders first, then replaces the file's content through a temporary
// stream that is closed at the end of the statement.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Reads the whole file byte for byte; a file that cannot be opened yields an empty string, so a
// missing file shows up as a mismatch in the caller's check.
std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a command with a 30-second limit and fails the test, showing the command's output, when it
// exits nonzero; the ASSERT returns only from this helper.
void run(const std::vector<std::string>& argv) {
    auto [status, out] = ChildProcess::run(argv, {}, 30s, true);
    ASSERT_EQ(status, 0) << argv[0] << ": " << out;
}

class GuardUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests check that installed files belong to uid 0, so they only make sense with
        // effective uid 0.
        if (::geteuid() != 0) GTEST_SKIP() << "the guard installs as root";
        // "signing" becomes trustedKey_ below; "other" signs the releases that must be refused as
        // another signer's.
        for (const char* name : {"signing", "other"})
            run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key(name)});
        // The PEM public key is turned into raw bytes; an ed25519 public key is 32 bytes, so any
        // other size means openssl or the conversion failed.
        auto [status, pem] = ChildProcess::run({"/usr/bin/openssl", "pkey", "-in", key("signing"), "-pubout"}, {}, 10s);
        trustedKey_ = tevorin::core::UpdateArchive::rawPublicKeyFromPEM(pem);
        ASSERT_EQ(trustedKey_.size(), 32u);
        // The content "old" is what lets the tests tell whether a swap replaced the binary.
        write(install() / "VERSION", "1.0.0\n");
        write(install() / "bin" / "tevorin-student", "old");
        fs::create_directories(user());
    }

    // Keys sit in the temp dir itself, outside user(), as "<name>.pem".
    std::string key(const std::string& name) const { return dir_.file(name + ".pem"); }
    fs::path install() const { return dir_.path() / "opt" / "tevorin"; }
    fs::path user() const { return dir_.path() / "home"; }

    // A signed release of VERSION `version` in the user's folder: its archive.
    fs::path release(const std::string& version, const std::string& signer = "signing") {
        // Each version gets its own source tree, so releases of different versions never share
        // files.
        const auto tree = dir_.path() / ("tree-" + version);
        write(tree / "bin" / "tevorin-student", "new " + version);
        // fs::perms::all is 0777; the first test expects 0755 after the install.
        fs::permissions(tree / "bin" / "tevorin-student", fs::perms::all); // 0777: the install must mend it
        // The output folder names the signer too, so 2.0.0 by "signing" and 2.0.0 by "other" do
        // not overwrite each other; it sits under user(), where the user's files go.
        const auto out = user() / ("release-" + version + "-" + signer);
        run({TEVORIN_SOURCE_DIR "/scripts/make-release", "--key", key(signer), "--out", out.string(), "--version",
             version, "--tree", tree.string()});
        // The signature lies beside the archive under the same path plus ".sig", as every request
        // below assumes.
        return out / "Tevorin-Student.tar.gz";
    }

    // request() comes back at once with state checking; this polls every 10 ms until the state
    // changes or 60 seconds pass, and returns the latest status, which is still checking if time
    // ran out.
    GuardUpdater::Status settle(GuardUpdater& updater) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (updater.status().state == GuardUpdater::State::checking && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return updater.status();
    }

    // Gives the updater the install folder and trustedKey_; the first callback does nothing, and
    // the second counts into ready_, so tests can see how often a release became ready.
    GuardUpdater updater(fs::path installFolder) {
        return GuardUpdater(
            {.installFolder = std::move(installFolder), .trustedKey = trustedKey_}, [](auto&) {}, [this] { ++ready_; });
    }

    TempDir dir_;
    std::string trustedKey_;
    std::atomic<int> ready_{0};
};

// Request, wait for ready, see that nothing is installed yet, then swapIn and check contents,
// owner and modes.
TEST_F(GuardUpdaterTest, ASignedNewerReleaseReplacesTheInstalledTreeAsRootsAlone) {
    const auto archive = release("2.0.0");
    auto guard = updater(install());
    // As the guard runs: what it makes is its own unless it says otherwise.
    const auto umask = ::umask(077);
    // The third argument is the uid the release files must belong to; this test runs as root, so
    // the files it made belong to uid 0.
    EXPECT_EQ(guard.request(archive.string(), archive.string() + ".sig", 0).state, GuardUpdater::State::checking);
    // settle is called again only to print the error of the status at that moment.
    EXPECT_EQ(settle(guard).state, GuardUpdater::State::ready) << settle(guard).error;
    EXPECT_EQ(ready_.load(), 1);
    // Ready only stages the release: the installed binary keeps "old" until swapIn.
    EXPECT_EQ(read(install() / "bin" / "tevorin-student"), "old") << "installed before the student stopped";

    // An empty optional from swapIn is success; in the refusal test it returns a value.
    EXPECT_EQ(guard.swapIn(), std::nullopt);
    EXPECT_EQ(read(install() / "VERSION"), "2.0.0\n");
    EXPECT_EQ(read(install() / "bin" / "tevorin-student"), "new 2.0.0");
    struct stat st {};
    ASSERT_EQ(::stat((install() / "bin" / "tevorin-student").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // With umask 077 in force, 0755 here and 0644 on VERSION show the modes are set by the install
    // itself, not left from the umask or the archive's 0777.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the archive's loose mode stayed, or the user cannot run it";
    ASSERT_EQ(::stat((install() / "VERSION").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(install().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ::umask(umask);
    // After the swap no work folder is left and the updater is back at none.
    EXPECT_FALSE(fs::exists(guard.workFolder()));
    EXPECT_EQ(guard.status().state, GuardUpdater::State::none);
}

TEST_F(GuardUpdaterTest, WhatIsNotTheUsersSignedNewerReleaseIsRefusedAndTheInstallLeftAsItWas) {
    const auto good = release("2.0.0");
    const auto otherSigner = release("2.0.0", "other");
    const auto same = release("1.0.0");
    // A signature of another archive.
    const auto tampered = user() / "tampered.tar.gz";
    // tampered pairs the 1.0.0 archive's bytes with the 2.0.0 signature by the right key, so the
    // error is signatureInvalid, not the signatureMismatch of another signer.
    fs::copy_file(same, tampered);
    fs::copy_file(good.string() + ".sig", tampered.string() + ".sig");
    // A link to the user's own good release: the guard follows no link the user made.
    const auto link = user() / "link.tar.gz";
    // The link's target and the signature are both good, so only the link itself can be the reason
    // for the refusal.
    fs::create_symlink(good, link);

    struct Case {
        const char* what;
        fs::path archive;
        fs::path signature;
        uid_t owner;
        const char* error;
    };
    // Link, foreign owner, relative path and folder all report "unreadable", so the error does not
    // tell which of these rules refused the file.
    const Case cases[] = {
        {"another signer", otherSigner, otherSigner.string() + ".sig", 0, "signatureMismatch"},
        {"a signature of other bytes", tampered, tampered.string() + ".sig", 0, "signatureInvalid"},
        {"the installed version again", same, same.string() + ".sig", 0, "notNewer"},
        {"a link", link, good.string() + ".sig", 0, "unreadable"},
        {"someone else's files", good, good.string() + ".sig", 4242, "unreadable"},
        {"a relative name", "release.tar.gz", "release.tar.gz.sig", 0, "unreadable"},
        {"a folder", user(), good.string() + ".sig", 0, "unreadable"},
    };
    for (const auto& c : cases) {
        auto guard = updater(install());
        // The result of request is not checked; the state after settle is the same whether the
        // refusal came at once or after checking.
        guard.request(c.archive.string(), c.signature.string(), c.owner);
        const auto status = settle(guard);
        EXPECT_EQ(status.state, GuardUpdater::State::failed) << c.what;
        EXPECT_EQ(status.error, c.error) << c.what;
        // After a refusal swapIn returns an error value and leaves the install as it was.
        EXPECT_TRUE(guard.swapIn().has_value()) << c.what;
        EXPECT_FALSE(fs::exists(guard.workFolder())) << c.what;
    }
    EXPECT_EQ(ready_.load(), 0);
    EXPECT_EQ(read(install() / "VERSION"), "1.0.0\n");
    EXPECT_EQ(read(install() / "bin" / "tevorin-student"), "old");
}

// Both refusals come straight back from request(), with no settle.
TEST_F(GuardUpdaterTest, OnlyASelfContainedInstallInRootsOwnFoldersIsUpdated) {
    const auto archive = release("2.0.0");
    // An empty install folder is answered with notSelfContained.
    auto packaged = updater({});
    EXPECT_EQ(packaged.request(archive.string(), archive.string() + ".sig", 0).error, "notSelfContained");

    // Group write on opt, the folder above the install, is enough for a refusal: the check covers
    // the parent folders, not only the install folder.
    fs::permissions(install().parent_path(), fs::perms::group_write, fs::perm_options::add);
    auto loose = updater(install());
    EXPECT_EQ(loose.request(archive.string(), archive.string() + ".sig", 0).error, "installFolderNotRoots");
}

} // namespace
