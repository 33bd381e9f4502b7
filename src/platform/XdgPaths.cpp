/*
 * Resolves per-user folders. The home folder comes from $HOME when it is absolute, else from the
 * password database, else "/tmp". The config, state and data folders come from their XDG variables
 * when those are absolute, else from fixed folders under home. userDirectory reads a
 * user-dirs.dirs style file, keeps the last acceptable value for a key and accepts it only
 * strictly inside home; downloadsFolder feeds it the file under configHome. makeDirectories
 * creates parents before children.
 */
#include "platform/XdgPaths.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tevorin::platform {

namespace {
std::string absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    // Unset and relative values both give an empty string, which each caller treats as "fall
    // back"; HOME=relative/dir counts as unset.
    if (value == nullptr || value[0] != '/') return {};
    return value;
}
} // namespace

std::string homeDirectory() {
    if (auto home = absoluteEnv("HOME"); !home.empty()) return home;
    // pw_dir is copied into the returned string before any later getpwuid call can reuse the
    // record.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/tmp";
}

std::string configHome() {
    if (auto dir = absoluteEnv("XDG_CONFIG_HOME"); !dir.empty()) return dir;
    return homeDirectory() + "/.config";
}

std::string stateHome() {
    if (auto dir = absoluteEnv("XDG_STATE_HOME"); !dir.empty()) return dir;
    return homeDirectory() + "/.local/state";
}

std::string dataHome() {
    if (auto dir = absoluteEnv("XDG_DATA_HOME"); !dir.empty()) return dir;
    return homeDirectory() + "/.local/share";
}

std::optional<std::string> userDirectory(const std::string& userDirsFile, const std::string& home,
                                         const std::string& key) {
    std::ifstream in(userDirsFile);
    if (!in) return std::nullopt;
    std::string line;
    std::optional<std::string> value;
    // Lines look like XDG_DOCUMENTS_DIR="$HOME/Documents"; the last one for a key counts, as
    // when the file is sourced. Nothing else of shell syntax is honoured.
    while (std::getline(in, line)) {
        // The prefix must open the line, so indented or commented-out lines are skipped; for
        // XDG_DOWNLOAD_DIR it is XDG_DOWNLOAD_DIR=".
        const std::string prefix = key + "=\"";
        if (line.rfind(prefix, 0) != 0) continue;
        auto close = line.find('"', prefix.size());
        // Only blanks or a CR may follow the closing quote: X="a" passes, X="a"b is skipped.
        if (close == std::string::npos || line.find_first_not_of(" \t\r", close + 1) != std::string::npos) continue;
        std::string raw = line.substr(prefix.size(), close - prefix.size());
        // Escapes and command substitution are skipped rather than interpreted.
        if (raw.find('\\') != std::string::npos || raw.find('`') != std::string::npos) continue;
        // $HOME counts only as a whole word: "$HOME/Downloads" becomes home + "/Downloads", while
        // "$HOMEX" then fails the absolute-path test and is skipped.
        if (raw.rfind("$HOME", 0) == 0 && (raw.size() == 5 || raw[5] == '/'))
            raw = home + raw.substr(5);
        else if (raw.empty() || raw.front() != '/')
            continue;
        // This runs after substitution, so "/x/$USER" is rejected, and so is any value when home
        // itself contains '$'.
        if (raw.find('$') != std::string::npos) continue;
        value = raw;
    }
    if (!value) return std::nullopt;
    // Only a folder strictly inside home qualifies: "$HOME/" means "disabled" to the XDG tools,
    // and a folder elsewhere (or "/") is never one we write to or empty.
    const auto base = std::filesystem::path(home).lexically_normal();
    const auto folder = std::filesystem::path(*value).lexically_normal();
    // With home /home/a, /home/a/Downloads gives "Downloads" (accepted). /home/a/ gives "." and
    // /home/b gives ".."; both are rejected. Paths with no common root give an empty result.
    const auto relative = folder.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "." || *relative.begin() == "..") return std::nullopt;
    auto text = folder.string();
    // Trailing slashes are stripped, but a lone "/" is kept.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string downloadsFolder() {
    const auto home = homeDirectory();
    // Falls back to home + "/Downloads" when the file is missing, the key is absent or every value
    // is rejected.
    return userDirectory(configHome() + "/user-dirs.dirs", home, "XDG_DOWNLOAD_DIR").value_or(home + "/Downloads");
}

bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st {};
    // An existing path ends the recursion. The result is true only for a directory, and `mode` is
    // not applied to folders that already exist.
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = path.find_last_of('/');
    // slash > 0 stops before the root: for "/a/b" the recursion reaches "/a" and stops there. For
    // a relative "a/b" it stops at "a".
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash), mode)) return false;
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
    // EEXIST with a directory means something else created it between the stat and the mkdir; that
    // still counts as success.
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace tevorin::platform
