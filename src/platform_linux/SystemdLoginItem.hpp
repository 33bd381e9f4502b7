#pragma once
// The login item as a systemd user unit that restarts the program whenever it exits, enabled for
// the graphical session the way `systemctl --user enable` does it: a link in the target's .wants
// folder. Nothing is asked of a running user manager, so it also works where none runs yet.
// Thread-safety: one thread at a time (a worker strand); calls touch a few small files.
#include "platform/LoginItem.hpp"
#include "platform_linux/SystemdUnitTemplate.hpp"

#include <functional>

namespace tevorin::platform::linux_impl {

class SystemdLoginItem final : public LoginItem {
public:
    static constexpr std::string_view kUnitName = systemd_unit::kName;
    static constexpr std::string_view kSessionTarget = systemd_unit::kWantedBy;
    // Answers the absolute path of the program to start; none when it cannot be found.
    using ExecutableLocator = std::function<std::optional<std::string>()>;

    // `configHome` empty: $XDG_CONFIG_HOME (default ~/.config). `locateExecutable` empty:
    // runningExecutable().
    explicit SystemdLoginItem(std::string configHome = {}, ExecutableLocator locateExecutable = {});

    bool isEnabled() const override;
    std::optional<std::string> enable() override;
    void disable() override;

    // <config>/systemd/user/tevorin-student.service
    std::string unitPath() const;
    // <config>/systemd/user/graphical-session.target.wants/tevorin-student.service
    std::string wantsLinkPath() const;

    // The unit the package installs, starting `execStart` (a word made by execStartWord) instead.
    static std::string unitText(const std::string& execStart);
    // The path as the program word of an ExecStart= line: quoted when it holds spaces, specifiers
    // (%) doubled. None for a path systemd cannot start (quotes, backslashes, control characters,
    // text that is not UTF-8).
    static std::optional<std::string> execStartWord(const std::string& path);
    // The running binary, from /proc/self/exe.
    static std::optional<std::string> runningExecutable();

private:
    std::string unitFolder_;
    ExecutableLocator locateExecutable_;
};

} // namespace tevorin::platform::linux_impl
