#pragma once
// Empties the user's Documents and Downloads folders (never the folders themselves) and writes
// the operator summary. Removal works relative to open folder descriptors and never follows a
// symbolic link, so nothing outside the two folders can be reached.
// Thread-safety: no shared state; one wipe per instance at a time.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::device {

class FileWipeManager {
public:
    struct Target {
        std::string label; // "Documents" or "Downloads"
        std::string path;
    };
    // Removes the entry `name` of the open folder `folderFd` with everything below it.
    // Returns the error description on failure.
    using EntryRemover = std::function<std::optional<std::string>(int folderFd, const std::string& name)>;

    // `userDirsFile` is $XDG_CONFIG_HOME/user-dirs.dirs; an empty remover means removeEntry().
    FileWipeManager(std::string homeDirectory, std::string userDirsFile, EntryRemover remover = {});

    // The folders in wipe order: the configured XDG documents and download folders when they lie
    // inside the home folder, else ~/Documents and ~/Downloads.
    std::vector<Target> targets() const;

    // Blocks the caller until both folders are done.
    std::string wipeUserFolders() const;

    static std::optional<std::string> removeEntry(int folderFd, const std::string& name);

private:
    std::optional<std::string> configuredFolder(const std::string& key) const;

    std::string home_;
    std::string userDirsFile_;
    EntryRemover remover_;
};

} // namespace tevorin::device
