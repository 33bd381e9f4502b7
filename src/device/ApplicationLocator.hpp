#pragma once
// Finds an installed application by its desktop-entry ID ("org.gnome.Calculator", with or without
// ".desktop") in the XDG application folders and prepares its command line.
// Thread-safety: immutable after construction; find() is safe from any thread.
#include "platform/ProcessRunner.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tevorin::device {

struct ApplicationLaunch {
    std::string entryPath;
    // Empty when the entry has no usable Exec line.
    std::vector<std::string> argv;
    std::string workingDirectory;
};

class ApplicationLocator {
public:
    ApplicationLocator(std::vector<std::string> directories, const platform::ProcessRunner& processes);

    // $XDG_DATA_HOME/applications (default ~/.local/share), then each of $XDG_DATA_DIRS/applications
    // (default /usr/local/share:/usr/share); relative entries are ignored, as the XDG rules say.
    static std::vector<std::string> defaultDirectories(const std::string& homeDirectory);

    // IDs come from the network: anything that could name a path outside the folders is refused.
    static bool isAcceptableID(const std::string& id);

    // The first folder holding the entry decides. None when the ID is refused, no folder holds an
    // application entry of that name, or its TryExec program is not installed.
    std::optional<ApplicationLaunch> find(const std::string& id) const;

private:
    std::vector<std::string> directories_;
    const platform::ProcessRunner& processes_;
};

} // namespace tevorin::device
