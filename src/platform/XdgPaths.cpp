#include "platform/XdgPaths.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tevorin::platform {

namespace {
std::string absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}
} // namespace

std::string homeDirectory() {
    if (auto home = absoluteEnv("HOME"); !home.empty()) return home;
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

bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash), mode)) return false;
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace tevorin::platform
