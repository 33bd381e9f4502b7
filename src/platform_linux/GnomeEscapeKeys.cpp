/*
 * Checks, through the output of a dconf dump of mutter's Wayland key bindings, whether every
 * switch-to-session key is set to an empty list.
 */
#include "platform_linux/GnomeEscapeKeys.hpp"

#include <chrono>
#include <string>

namespace tevorin::platform::linux_impl {

bool GnomeEscapeKeys::allSwitchesOff(std::string_view dump) {
    for (int n = 1; n <= kSessionSwitches; ++n) {
        const std::string line = "switch-to-session-" + std::to_string(n) + "=";
        const auto at = dump.find(line);
        // Unset means the default, which switches.
        if (at == std::string_view::npos || (at != 0 && dump[at - 1] != '\n')) return false;
        auto value = dump.substr(at + line.size());
        value = value.substr(0, value.find('\n'));
        if (value != "@as []" && value != "[]") return false;
    }
    return true;
}

bool GnomeEscapeKeys::disable() {
    // True only when dconf exited with code 0 within 5 seconds and allSwitchesOff accepts its
    // output.
    const auto result =
        processes_->run({"dconf", "dump", "/org/gnome/mutter/wayland/keybindings/"}, std::chrono::seconds(5));
    return result.status == ProcessResult::Status::exited && result.exitCode == 0 &&
           allSwitchesOff(result.standardOutput);
}

} // namespace tevorin::platform::linux_impl
