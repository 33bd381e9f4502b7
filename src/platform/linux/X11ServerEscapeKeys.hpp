#pragma once
// The X server's escape keys switched off through XKB: `setxkbmap` applies the user's options plus
// "srvrkeys:none" (plain F1..F12, no grab-breaking keypad actions) and without "terminate:" options
// (srvrkeys:none leaves the zap key bound when one of those is set). The user's options are saved
// in a small state file before the change, so restore() also works after a crash.
// Thread-safety: one thread at a time (a worker strand); every call blocks for at most a few
// commands, each bounded by the command timeout.
#include "platform/ProcessRunner.hpp"
#include "platform/ServerEscapeKeys.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::platform::linux_impl {

class X11ServerEscapeKeys final : public ServerEscapeKeys {
public:
    static constexpr std::string_view kNoServerKeysOption = "srvrkeys:none";
    // A server that does not answer must not hold the worker.
    static constexpr std::chrono::milliseconds kDefaultCommandTimeout{5000};
    // A saved option list is a line of option names; anything longer is not ours.
    static constexpr std::size_t kMaxSavedBytes = 4096;

    // `display` empty: $DISPLAY (none: every change fails). `stateFile` empty: defaultStateFile().
    explicit X11ServerEscapeKeys(std::shared_ptr<ProcessRunner> processes, std::string display = {},
                                 std::string stateFile = {},
                                 std::chrono::milliseconds commandTimeout = kDefaultCommandTimeout);

    bool disable() override;
    bool restore() override;

    // $XDG_STATE_HOME/tevorin/xkb-options
    static std::string defaultStateFile();
    // The comma-separated list of the "options:" line of `setxkbmap -query`; empty when absent.
    static std::string parseQueriedOptions(std::string_view queryOutput);
    // The options in force while the keys are off: `previous` without the server's own key options,
    // then srvrkeys:none last so it overrides what the others bind on the same keys.
    static std::string lockedOptions(std::string_view previous);

private:
    enum class Saved { none, valid, unusable };
    Saved loadSaved(std::string& options) const;
    bool save(const std::string& options);
    void forgetSaved();
    std::optional<std::string> queryOptions();
    bool applyOptions(const std::string& options);

    std::shared_ptr<ProcessRunner> processes_;
    std::string display_;
    std::string stateFile_;
    std::chrono::milliseconds commandTimeout_;
    // Holds the options when the state file could not be written: the keys still go off, and only
    // a crash before restore() loses them.
    std::optional<std::string> unsavedOptions_;
};

} // namespace tevorin::platform::linux_impl
