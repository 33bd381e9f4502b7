/*
 * Looks up an application's desktop entry across an ordered list of folders and turns it into a
 * launch description. find validates the ID, appends ".desktop" when it is missing, and reads the
 * file from each folder in turn, capped at 1 MiB. The first folder whose file opens decides the
 * result, whether or not that file parses to a usable application. defaultDirectories builds the
 * folder list from the XDG environment variables, with fallbacks.
 */
#include "device/ApplicationLocator.hpp"

#include "device/DesktopEntry.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tevorin::device {

namespace {

// Desktop entries are small; a bound keeps a stray huge file from being read whole.
constexpr std::streamsize kMaxEntryBytes = 1 << 20;

// absent also covers a stream that went bad mid-read, so such a file is skipped like a missing
// one.
enum class ReadResult { absent, tooLarge, read };

ReadResult readEntryFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return ReadResult::absent;
    // Asks for one byte past the limit, so receiving that byte means the file is over the cap. A
    // 1048576-byte file is read; a 1048577-byte file gives tooLarge.
    out.resize(static_cast<std::size_t>(kMaxEntryBytes) + 1);
    in.read(out.data(), kMaxEntryBytes + 1);
    if (in.bad()) return ReadResult::absent;
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out.size() > static_cast<std::size_t>(kMaxEntryBytes) ? ReadResult::tooLarge : ReadResult::read;
}

// Splits a colon list and keeps only absolute items, each with "/applications" appended. For
// example, "/usr/share::rel" yields only "/usr/share/applications".
void appendAbsoluteEntries(const std::string& list, std::vector<std::string>& dirs) {
    std::stringstream stream(list);
    std::string item;
    while (std::getline(stream, item, ':')) {
        if (!item.empty() && item.front() == '/') dirs.push_back(item + "/applications");
    }
}

} // namespace

ApplicationLocator::ApplicationLocator(std::vector<std::string> directories, const platform::ProcessRunner& processes)
    : directories_(std::move(directories)), processes_(processes) {}

std::vector<std::string> ApplicationLocator::defaultDirectories(const std::string& homeDirectory) {
    std::vector<std::string> dirs;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // An unset, empty or relative XDG_DATA_HOME falls back to the home folder.
    if (dataHome != nullptr && dataHome[0] == '/')
        dirs.push_back(std::string(dataHome) + "/applications");
    else
        dirs.push_back(homeDirectory + "/.local/share/applications");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const std::size_t before = dirs.size();
    if (dataDirs != nullptr) appendAbsoluteEntries(dataDirs, dirs);
    // The defaults apply when the variable is unset or yields no absolute entry. For example,
    // XDG_DATA_DIRS="share" gives the two default folders.
    if (dirs.size() == before) appendAbsoluteEntries("/usr/local/share:/usr/share", dirs);
    return dirs;
}

bool ApplicationLocator::isAcceptableID(const std::string& id) {
    // ".." is refused anywhere in the ID, so "a..b" is refused as well.
    if (id.empty() || id.find('/') != std::string::npos || id.find("..") != std::string::npos) return false;
    for (unsigned char c : id) {
        // Control characters, including DEL, are refused.
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::optional<ApplicationLaunch> ApplicationLocator::find(const std::string& id) const {
    if (!isAcceptableID(id)) return std::nullopt;
    static constexpr std::string_view kSuffix = ".desktop";
    const bool hasSuffix =
        id.size() >= kSuffix.size() && id.compare(id.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
    // "org.x" becomes "org.x.desktop"; "org.x.desktop" is used unchanged.
    const std::string fileName = hasSuffix ? id : id + std::string(kSuffix);

    for (const auto& dir : directories_) {
        const std::string path = dir + "/" + fileName;
        std::string text;
        const auto read = readEntryFile(path, text);
        if (read == ReadResult::absent) continue;
        // An oversized file ends the search instead of letting a later folder answer.
        if (read == ReadResult::tooLarge) return std::nullopt;
        // The first folder that holds the ID shadows the later ones, valid or not.
        auto entry = DesktopEntry::parse(text);
        // An unparsable entry or a Type other than Application gives none.
        if (!entry || entry->type != "Application") return std::nullopt;
        if (!entry->tryExec.empty() && !processes_.findExecutable(entry->tryExec)) return std::nullopt;
        ApplicationLaunch launch;
        launch.entryPath = path;
        launch.workingDirectory = entry->path;
        // A missing or unparsable Exec still returns the launch, with argv left empty.
        if (auto argv = entry->commandLine(path)) launch.argv = std::move(*argv);
        return launch;
    }
    return std::nullopt;
}

} // namespace tevorin::device
