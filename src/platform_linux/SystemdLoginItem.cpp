#include "platform_linux/SystemdLoginItem.hpp"

#include "platform/XdgPaths.hpp"
#include "util/FileIO.hpp"
#include "util/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace tevorin::platform::linux_impl {

namespace {

static_assert(systemd_unit::kTemplate.find(systemd_unit::kExecStartPlaceholder) != std::string_view::npos);

std::string failure(const std::string& path, int error) {
    return path + ": " + util::errnoText(error != 0 ? error : EIO);
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

SystemdLoginItem::SystemdLoginItem(std::string configHome, ExecutableLocator locateExecutable)
    : unitFolder_((configHome.empty() ? platform::configHome() : configHome) + "/systemd/user"),
      locateExecutable_(locateExecutable ? std::move(locateExecutable) : ExecutableLocator(&runningExecutable)) {}

std::string SystemdLoginItem::unitPath() const {
    return unitFolder_ + "/" + std::string(kUnitName);
}

std::string SystemdLoginItem::wantsLinkPath() const {
    return unitFolder_ + "/" + std::string(kSessionTarget) + ".wants/" + std::string(kUnitName);
}

bool SystemdLoginItem::isEnabled() const {
    struct stat info {};
    return ::stat(unitPath().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> SystemdLoginItem::enable() {
    const auto executable = locateExecutable_();
    if (!executable || executable->empty() || executable->front() != '/') return std::string(kNoExecutableError);
    const auto execStart = execStartWord(*executable);
    if (!execStart) return "路徑含有 systemd 無法啟動的字元：" + *executable;
    const auto link = wantsLinkPath();
    const auto wantsFolder = util::parentFolder(link);
    if (!makeDirectories(wantsFolder, 0755)) return failure(wantsFolder, errno);
    const auto unit = unitPath();
    const auto text = unitText(*execStart);
    if (!util::replaceFileAtomically(unit, text.data(), text.size(), 0644)) return failure(unit, errno);
    // A fresh link renamed over the old one: enabling again leaves one link, to this unit.
    const auto fresh = link + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(unit.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
        const int error = errno;
        ::unlink(fresh.c_str());
        // Not enabled, so not installed either: isEnabled() keeps telling the truth.
        ::unlink(unit.c_str());
        return failure(link, error);
    }
    return std::nullopt;
}

void SystemdLoginItem::disable() {
    ::unlink(wantsLinkPath().c_str());
    ::unlink(unitPath().c_str());
}

std::string SystemdLoginItem::unitText(const std::string& execStart) {
    std::string text(systemd_unit::kTemplate);
    const auto at = text.find(systemd_unit::kExecStartPlaceholder);
    text.replace(at, systemd_unit::kExecStartPlaceholder.size(), execStart);
    return text;
}

std::optional<std::string> SystemdLoginItem::execStartWord(const std::string& path) {
    // systemd refuses a program name holding these even when escaped, and a raw line break would
    // end the line and let the rest of the path become a setting of its own.
    const bool refused = std::any_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\';
    });
    if (refused || !text::isValidUtf8(path)) return std::nullopt;
    // The program name is not subject to $ expansion, only to % specifiers.
    std::string word;
    for (const char c : path) {
        word += c;
        if (c == '%') word += '%';
    }
    if (path.find(' ') != std::string::npos) return "\"" + word + "\"";
    return word;
}

std::optional<std::string> SystemdLoginItem::runningExecutable() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(n));
    // An update replaces the file under the running program; the new file at the same path is the
    // one to start next time.
    constexpr std::string_view kDeleted = " (deleted)";
    if (!exists(path) && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    if (!exists(path)) return std::nullopt;
    return path;
}

} // namespace tevorin::platform::linux_impl
