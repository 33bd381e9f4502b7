#pragma once
// Releases the student hands over, installed by root: the archive and its signature are copied out
// of the user's files, the signature is checked again against the pinned key, the tree is unpacked
// beside the installed one and checked (newer VERSION, a student program); then, with the student
// stopped, the two folders swap places. The checks run on a thread of their own so the guard keeps
// answering; `ready` is called from it once a release waits to be swapped in.
// Thread-safety: request() and status() from any thread; swapIn() on the guard's loop only.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tevorin::guard {

class GuardUpdater {
public:
    enum class State { none, checking, failed, ready };
    struct Status {
        State state = State::none;
        // In the update checker's words where it has one ("signatureInvalid", "notNewer", ...).
        std::string error;
    };
    struct Config {
        // The self-contained installation the student runs from; empty: a packaged one, which only
        // the package manager updates.
        std::filesystem::path installFolder;
        // The raw Ed25519 key every release must be signed with.
        std::string trustedKey;
        std::uint64_t maxArchiveBytes = 512ULL << 20;
    };
    using Log = std::function<void(const std::string&)>;

    GuardUpdater(Config config, Log log, std::function<void()> ready);
    ~GuardUpdater();
    GuardUpdater(const GuardUpdater&) = delete;
    GuardUpdater& operator=(const GuardUpdater&) = delete;

    // Starts checking `archive` and `signature`, which must be regular files of `owner`'s. The
    // status right after: checking, or failed with the reason it was refused at once.
    Status request(const std::string& archive, const std::string& signature, uid_t owner);
    Status status() const;
    // With the student stopped: the checked tree takes the installed one's place. The reason on
    // failure, when the installed tree is left as it was.
    std::optional<std::string> swapIn();

    // A copy of `from` at `to` (made new, root's, 0600) when `from` is a regular file of `owner`'s,
    // not a link, at most `maxBytes`; else the reason.
    static std::optional<std::string> copyUsersFile(const std::filesystem::path& from, uid_t owner,
                                                    const std::filesystem::path& to, std::uint64_t maxBytes);
    // Where the checked tree waits: beside the installed one, on the same file system.
    std::filesystem::path workFolder() const;

private:
    void check(std::string archive, std::string signature, uid_t owner);
    Status checkNow(const std::string& archive, const std::string& signature, uid_t owner);
    void finish(Status status);

    Config config_;
    Log log_;
    std::function<void()> ready_;
    mutable std::mutex mutex_;
    Status status_;
    std::thread worker_;
};

} // namespace tevorin::guard
