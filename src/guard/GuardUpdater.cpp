/*
 * Installs a signed release handed over by the student in a root-owned installation folder.
 * request() checks the preconditions under the mutex, sets the state to checking and starts a
 * worker. The worker copies the student's archive and signature into a root-only work folder
 * beside the install folder, then verifies, unpacks, checks the version and hardens ownership. It
 * ends by recording ready or failed. A ready result triggers the ready callback, and swapIn()
 * later renames the new tree into place. The state moves none/failed, then checking, then ready or
 * failed, and swapIn() returns ready to none or failed.
 */
#include "guard/GuardUpdater.hpp"

#include "core/UpdateArchive.hpp"
#include "core/UpdateChecker.hpp"
#include "util/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>

namespace tevorin::guard {

namespace fs = std::filesystem;

namespace {

// Upper bound on the signature file's size while it is copied.
constexpr std::uint64_t kMaxSignatureBytes = 4096;

GuardUpdater::Status failed(std::string error) {
    return {GuardUpdater::State::failed, std::move(error)};
}

// Root's alone: owned by root, writable by nobody else.
bool onlyRootCanChange(const fs::path& path) {
    // lstat, so a symlink in place of the folder fails S_ISDIR. Group- or other-writable modes
    // fail too.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Empty when the file is missing or unreadable, which the checks below treat as no version.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whatever the archive said, the new tree is root's and only root may change it.
bool makeRootsAlone(const fs::path& tree) {
    std::error_code ec;
    // Gives each entry to root:root and masks its mode with 0755, so 0777 becomes 0755 and 04755
    // loses its setuid bit. Symlinks get only the lchown, since chmod would act on their target.
    const auto harden = [](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || ::lchown(path.c_str(), 0, 0) != 0) return false;
        return S_ISLNK(st.st_mode) || ::chmod(path.c_str(), st.st_mode & 0755) == 0;
    };
    if (!harden(tree)) return false;
    // Stops at the first entry that cannot be hardened or at an iteration error. Either way the
    // tree is reported as not root's.
    for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
        if (!harden(it->path())) return false;
    return !ec;
}

} // namespace

GuardUpdater::GuardUpdater(Config config, Log log, std::function<void()> ready)
    : config_(std::move(config)), log_(std::move(log)), ready_(std::move(ready)) {}

GuardUpdater::~GuardUpdater() {
    if (worker_.joinable()) worker_.join();
}

fs::path GuardUpdater::workFolder() const {
    // A hidden sibling of the install folder: for example, /opt/app gives /opt/.app.update.
    return config_.installFolder.parent_path() / ("." + config_.installFolder.filename().string() + ".update");
}

GuardUpdater::Status GuardUpdater::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

GuardUpdater::Status GuardUpdater::request(const std::string& archive, const std::string& signature, uid_t owner) {
    std::lock_guard lock(mutex_);
    // While a check runs or a checked release waits, a new request only reports that status. A
    // failed or none state lets a new check start.
    if (status_.state == State::checking || status_.state == State::ready) return status_;
    const auto refuse = [this](std::string reason) {
        log_("the release was not installed: " + reason);
        status_ = failed(std::move(reason));
        return status_;
    };
    // An empty install folder means there is no self-contained installation to update.
    if (config_.installFolder.empty()) return refuse("notSelfContained");
    // The swap renames in the parent: neither may be the user's to change.
    if (!onlyRootCanChange(config_.installFolder) || !onlyRootCanChange(config_.installFolder.parent_path()))
        return refuse("installFolderNotRoots");
    // Relative paths are refused, since they would resolve against the guard's working folder, not
    // the student's.
    if (!fs::path(archive).is_absolute() || !fs::path(signature).is_absolute()) return refuse("unreadable");
    // The previous worker has already recorded its result. It must be joined before the
    // std::thread is reassigned, or assignment would terminate the program.
    if (worker_.joinable()) worker_.join();
    status_ = {State::checking, {}};
    log_("checking the release the student handed over: " + archive);
    // The strings are captured by copy, so the worker does not depend on the caller's arguments.
    worker_ = std::thread([this, archive, signature, owner] { check(archive, signature, owner); });
    return status_;
}

void GuardUpdater::check(std::string archive, std::string signature, uid_t owner) {
    auto result = checkNow(archive, signature, owner);
    // Only a failure clears the work folder; a ready tree stays there for swapIn().
    if (result.state == State::failed) {
        std::error_code ec;
        fs::remove_all(workFolder(), ec);
        log_("the release was not installed: " + result.error);
    }
    finish(std::move(result));
}

void GuardUpdater::finish(Status status) {
    const bool ready = status.state == State::ready;
    {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
    }
    // The callback runs after the lock is released, so it may call status() or swapIn() without
    // waiting on this mutex.
    if (ready && ready_) ready_();
}

std::optional<std::string> GuardUpdater::copyUsersFile(const fs::path& from, uid_t owner, const fs::path& to,
                                                       std::uint64_t maxBytes) {
    // No link is followed at the end and nothing blocks on a pipe: only the user's own plain file.
    util::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return from.string() + ": " + util::errnoText(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return from.string() + " is not a plain file";
    // Ownership is checked on the opened descriptor, so the file checked is the file read.
    if (st.st_uid != owner) return from.string() + " is not the student's own file";
    // A first bound from the file's size; the loop enforces it again on the bytes actually read.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return from.string() + " is too large";
    // O_EXCL means an existing file is never overwritten, so the target must not exist yet.
    util::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return to.string() + ": " + util::errnoText(errno);
    std::array<char, 64 * 1024> buffer{};
    std::uint64_t copied = 0;
    for (;;) {
        const auto n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return from.string() + ": " + util::errnoText(errno);
        if (n == 0) break;
        // It may grow while it is read: the bound holds for what is copied.
        copied += static_cast<std::uint64_t>(n);
        if (copied > maxBytes) return from.string() + " is too large";
        if (!util::writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n)))
            return to.string() + ": " + util::errnoText(errno);
    }
    return std::nullopt;
}

GuardUpdater::Status GuardUpdater::checkNow(const std::string& archive, const std::string& signature, uid_t owner) {
    const auto work = workFolder();
    std::error_code ec;
    // Leftovers from an earlier check are cleared; mkdir then fails if the folder still exists.
    fs::remove_all(work, ec);
    if (::mkdir(work.c_str(), 0700) != 0) return failed("cannot make " + work.string() + ": " + util::errnoText(errno));
    // Checked and unpacked from root's copies: the user cannot change them half way.
    const auto archiveCopy = work / "update.tar.gz";
    const auto signatureCopy = work / "update.tar.gz.sig";
    // Copies the archive, bounded by the configured maximum, then the signature, bounded by
    // kMaxSignatureBytes. Any failure logs the detail and reports "unreadable".
    for (const auto& [from, to, bound] : {std::tuple{fs::path(archive), archiveCopy, config_.maxArchiveBytes},
                                          std::tuple{fs::path(signature), signatureCopy, kMaxSignatureBytes}}) {
        if (auto error = copyUsersFile(from, owner, to, bound)) {
            log_("cannot take the release: " + *error);
            return failed("unreadable");
        }
    }
    // Verification reads the root-owned copies, never the student's files.
    switch (core::UpdateArchive::verify(archiveCopy, signatureCopy, config_.trustedKey)) {
    case core::UpdateArchive::Verdict::invalid:
        return failed("signatureInvalid");
    case core::UpdateArchive::Verdict::otherSigner:
        return failed("signatureMismatch");
    case core::UpdateArchive::Verdict::valid:
        break;
    }
    // Any unpack error is reported to the student as "mountFailed".
    if (auto error = core::UpdateArchive::unpack(archiveCopy, work / "tree")) {
        log_("cannot unpack the release: " + *error);
        return failed("mountFailed");
    }
    fs::remove(archiveCopy, ec);
    fs::remove(signatureCopy, ec);
    const auto tree = work / "tree" / core::UpdateArchive::topFolder;
    const auto version = firstLine(tree / "VERSION");
    // The release must carry a non-empty VERSION line and a regular bin/tevorin-student.
    // symlink_status makes a link there count as missing.
    if (version.empty() || !fs::is_regular_file(fs::symlink_status(tree / "bin" / "tevorin-student", ec)))
        return failed("noAppBundleFound");
    // An older signed release is not installed again: it may carry what the newer one mended.
    const auto installed = firstLine(config_.installFolder / "VERSION");
    // Proceeds only when isOlder reports the installed version as older than the new one. A
    // missing installed VERSION is passed as the empty string.
    if (!core::UpdateChecker::isOlder(installed, version)) return failed("notNewer");
    if (!makeRootsAlone(tree)) return failed("cannot give the new tree to root");
    log_("release " + version + " checked; it replaces " + installed + " once the student has stopped");
    return {State::ready, {}};
}

std::optional<std::string> GuardUpdater::swapIn() {
    std::lock_guard lock(mutex_);
    // Only a ready status can be swapped in; otherwise nothing is moved.
    if (status_.state != State::ready) return "no checked release waits";
    const auto work = workFolder();
    const auto tree = work / "tree" / core::UpdateArchive::topFolder;
    const auto old = work / "old";
    std::error_code ec;
    // Into the work folder first, so a failure half way is put back with one more rename.
    fs::rename(config_.installFolder, old, ec);
    if (ec) {
        status_ = failed("installFailed");
        return "cannot move " + config_.installFolder.string() + " aside: " + ec.message();
    }
    // If the new tree cannot be placed, the old one is renamed back, and the message names the
    // first rename's error.
    fs::rename(tree, config_.installFolder, ec);
    if (ec) {
        const auto reason = ec.message();
        fs::rename(old, config_.installFolder, ec);
        status_ = failed("installFailed");
        return "cannot put the new tree in place: " + reason;
    }
    // Success removes the work folder, with the old tree inside it, and resets the status to its
    // default.
    fs::remove_all(work, ec);
    status_ = {};
    return std::nullopt;
}

} // namespace tevorin::guard
