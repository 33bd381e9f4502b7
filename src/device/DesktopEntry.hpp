#pragma once
// The "[Desktop Entry]" group of a .desktop file and its Exec line turned into an argument
// vector, following the freedesktop.org Desktop Entry rules (no shell involved).
// Thread-safety: plain value; the functions are pure.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevorin::device {

struct DesktopEntry {
    std::string type;
    std::string name;
    std::string icon;
    std::string exec;
    std::string tryExec;
    std::string path; // working directory
    bool hidden = false;
    bool noDisplay = false;

    // None when the text has no "[Desktop Entry]" group.
    static std::optional<DesktopEntry> parse(std::string_view text);

    // The Exec line as an argument vector with the field codes expanded for a launch without
    // files: %f %F %u %U (and the deprecated %d %D %n %N %v %m) removed, %i → "--icon" Icon,
    // %c → Name, %k → `entryPath`, %% → %. None when the line is empty, badly quoted or holds
    // an unknown field code.
    std::optional<std::vector<std::string>> commandLine(const std::string& entryPath) const;
};

} // namespace tevorin::device
