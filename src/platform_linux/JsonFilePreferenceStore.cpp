#include "platform_linux/JsonFilePreferenceStore.hpp"

#include "platform/XdgPaths.hpp"
#include "util/FileIO.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tevorin::platform::linux_impl {

bool JsonFilePreferenceStore::FileStamp::operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

JsonFilePreferenceStore::JsonFilePreferenceStore(std::string path, const Clock& clock)
    : path_(std::move(path)), clock_(clock) {
    removeLeftoverTemporaries();
}

// A writer killed between its temporary file and the rename leaves the temporary behind. Runs at
// construction, which the program does before its main loop starts.
void JsonFilePreferenceStore::removeLeftoverTemporaries() const {
    // Another process's writer owns its temporary while it holds the lock; a busy lock means the
    // sweep waits for the next start rather than for that writer.
    int lockFd = ::open((path_ + ".lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (lockFd < 0) {
        if (errno != ENOENT) return;
        // No lock file: no writer has started yet, or one is about to create it; create it now.
        lockFd = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd < 0) return; // no folder yet: nothing to sweep
    }
    util::UniqueFd lockGuard{lockFd};
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) return;
    util::removeLeftoverReplacements(path_);
}

std::string JsonFilePreferenceStore::defaultPath() {
    return configHome() + "/tevorin/preferences.json";
}

bool JsonFilePreferenceStore::readFile(const std::string& path, boost::json::object& out, bool& corrupt) {
    corrupt = false;
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    util::UniqueFd guard{fd};
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.empty()) return true;
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (ec || !value.is_object()) {
        corrupt = true;
        return true;
    }
    out = std::move(value.as_object());
    return true;
}

// Called with mutex_ held. A stat, at most every recheckSeconds, tells whether another writer
// replaced the file.
void JsonFilePreferenceStore::refreshLocked() const {
    const double now = clock_.mediaSeconds();
    if (checked_ && now - checkedAt_ < recheckSeconds) return;
    checked_ = true;
    checkedAt_ = now;
    struct stat st {};
    FileStamp seen;
    if (::stat(path_.c_str(), &st) == 0) {
        seen.device = st.st_dev;
        seen.inode = st.st_ino;
        seen.size = st.st_size;
        seen.modified = st.st_mtim;
    }
    if (seen == stamp_) return;
    bool corrupt = false;
    boost::json::object fresh;
    if (readFile(path_, fresh, corrupt)) {
        cache_ = std::move(fresh);
        stamp_ = seen;
    }
}

std::optional<std::string> JsonFilePreferenceStore::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto* value = cache_.if_contains(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

std::optional<bool> JsonFilePreferenceStore::boolean(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto* value = cache_.if_contains(key);
    if (value == nullptr || !value->is_bool()) return std::nullopt;
    return value->as_bool();
}

bool JsonFilePreferenceStore::setString(std::string_view key, std::string_view value) {
    return update([&](boost::json::object& object) { object[key] = value; });
}

bool JsonFilePreferenceStore::setBool(std::string_view key, bool value) {
    return update([&](boost::json::object& object) { object[key] = value; });
}

bool JsonFilePreferenceStore::remove(std::string_view key) {
    return update([&](boost::json::object& object) { object.erase(key); });
}

bool JsonFilePreferenceStore::update(const std::function<void(boost::json::object&)>& change) {
    std::lock_guard lock(mutex_);
    if (!makeDirectories(util::parentFolder(path_), 0700)) return false;
    // The lock file serialises read-modify-write across processes; the data file itself is only
    // ever replaced by rename, so it cannot carry the lock.
    int lockFd = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return false;
    util::UniqueFd lockGuard{lockFd};
    while (::flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    boost::json::object current;
    bool corrupt = false;
    if (!readFile(path_, current, corrupt)) return false;
    if (corrupt) {
        // Keep an unreadable file for inspection instead of silently overwriting it.
        ::rename(path_.c_str(), (path_ + ".corrupt").c_str());
    }
    change(current);
    if (!writeFileLocked(current)) return false;
    stamp_ = FileStamp{};
    checked_ = false;
    refreshLocked();
    return true;
}

bool JsonFilePreferenceStore::writeFileLocked(const boost::json::object& object) {
    const std::string text = boost::json::serialize(object);
    return util::replaceFileAtomically(path_, text.data(), text.size(), 0600);
}

} // namespace tevorin::platform::linux_impl
