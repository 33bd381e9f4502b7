#pragma once
// Per-user folders following the XDG base directory rules. Thread-safe (reads the environment and files only).
#include <optional>
#include <string>

namespace tevorin::platform {

std::string homeDirectory();
// $XDG_CONFIG_HOME, else ~/.config; relative values are ignored, as the XDG rules say.
std::string configHome();
// $XDG_STATE_HOME, else ~/.local/state.
std::string stateHome();
// $XDG_DATA_HOME, else ~/.local/share.
std::string dataHome();
// The folder a user-dirs.dirs file (XDG_DOWNLOAD_DIR="$HOME/Downloads" lines) names for `key`,
// when it lies strictly inside `home`; none when the file, the key or a usable value is missing.
std::optional<std::string> userDirectory(const std::string& userDirsFile, const std::string& home,
                                         const std::string& key);
// The user's download folder: XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Downloads.
std::string downloadsFolder();
// Creates the folder and its missing parents; new folders get `mode`. False on failure.
bool makeDirectories(const std::string& path, unsigned mode);

} // namespace tevorin::platform
