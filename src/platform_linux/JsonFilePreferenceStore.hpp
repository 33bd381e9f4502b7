#pragma once
// Preferences as one JSON object in a file, shared safely by threads and by several processes:
// writes are read-modify-write under an exclusive file lock and replace the file atomically
// (temporary file, fsync, rename), so readers never see a torn file. Mode 0600. Reads come from a
// cache that looks at the file again at most every recheckSeconds: the classroom PIN is read for
// every message, and a file lookup per message costs more than the message. Our own writes show at once.
// Thread-safety: all members are safe from any thread.
#include "platform/Clock.hpp"
#include "platform/PreferenceStore.hpp"

#include <boost/json/object.hpp>

#include <ctime>
#include <functional>
#include <mutex>
#include <sys/types.h>

namespace tevorin::platform::linux_impl {

class JsonFilePreferenceStore final : public PreferenceStore {
public:
    static constexpr double recheckSeconds = 0.25; // how soon another process's write is seen

    explicit JsonFilePreferenceStore(std::string path, const Clock& clock = SystemClock::instance());
    // $XDG_CONFIG_HOME/tevorin/preferences.json
    static std::string defaultPath();

    std::optional<std::string> string(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    bool setString(std::string_view key, std::string_view value) override;
    bool setBool(std::string_view key, bool value) override;
    bool remove(std::string_view key) override;

    const std::string& path() const { return path_; }

private:
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{};
        bool operator==(const FileStamp& other) const;
    };

    void removeLeftoverTemporaries() const;
    bool update(const std::function<void(boost::json::object&)>& change);
    void refreshLocked() const;
    static bool readFile(const std::string& path, boost::json::object& out, bool& corrupt);
    bool writeFileLocked(const boost::json::object& object);

    std::string path_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    mutable boost::json::object cache_;
    mutable FileStamp stamp_;
    mutable double checkedAt_ = 0;
    mutable bool checked_ = false;
};

} // namespace tevorin::platform::linux_impl
