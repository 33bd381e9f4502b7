#pragma once
// Per-user folders following the XDG base directory rules. Thread-safe (reads the environment only).
#include <string>

namespace tevorin::platform {

std::string homeDirectory();
// $XDG_CONFIG_HOME, else ~/.config; relative values are ignored, as the XDG rules say.
std::string configHome();
// $XDG_STATE_HOME, else ~/.local/state.
std::string stateHome();
// $XDG_DATA_HOME, else ~/.local/share.
std::string dataHome();
// Creates the folder and its missing parents; new folders get `mode`. False on failure.
bool makeDirectories(const std::string& path, unsigned mode);

} // namespace tevorin::platform
