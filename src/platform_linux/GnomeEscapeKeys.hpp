#pragma once
// GNOME on Wayland: the compositor's own escape keys are its virtual terminal switches
// (Ctrl+Alt+F1..F12, which work through any grab, the lock's included). The user cannot be trusted
// to keep them off, so the package turns them off machine-wide in dconf and locks them; this only
// reports whether that is in force, so the teacher hears the truth.
// Thread-safety: as ServerEscapeKeys (blocking; a worker).
#include "platform/ProcessRunner.hpp"
#include "platform/ServerEscapeKeys.hpp"

#include <memory>
#include <string_view>

namespace tevorin::platform::linux_impl {

class GnomeEscapeKeys final : public ServerEscapeKeys {
public:
    static constexpr int kSessionSwitches = 12;

    explicit GnomeEscapeKeys(std::shared_ptr<ProcessRunner> processes) : processes_(std::move(processes)) {}

    // True when every switch is off (what `dconf dump` of mutter's Wayland key bindings shows).
    bool disable() override;
    bool restore() override { return true; }

    // Whether a `dconf dump /org/gnome/mutter/wayland/keybindings/` says all switches are off.
    static bool allSwitchesOff(std::string_view dump);

private:
    std::shared_ptr<ProcessRunner> processes_;
};

} // namespace tevorin::platform::linux_impl
