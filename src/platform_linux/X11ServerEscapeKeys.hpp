#pragma once
// The X server's escape keys switched off in the keymaps the server has loaded, not through the
// XKB rules: every keyboard device (masters, slaves, floating ones) loses its SwitchScreen,
// Terminate and server-private actions, on its keys and in its symbol interpretations, through
// XKB requests of our own. Nothing is compiled from the rules files or read from the root window's
// rules property, so a student who sets a bogus one cannot keep the keys on. What is taken out is
// recorded per device (XkbEscapeRecord) in a 0600 file before anything changes, so restore() writes
// back exactly what was there, also in the next run after a crash. A key someone else changed
// meanwhile keeps that change.
// Thread-safety: one thread at a time (a worker strand); every call blocks for at most the
// timeout, whatever the server does.
#include "platform/ServerEscapeKeys.hpp"
#include "platform_linux/XkbEscapeRecord.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace tevorin::platform::linux_impl {

class X11ServerEscapeKeys final : public ServerEscapeKeys {
public:
    // A server that does not answer must not hold the worker.
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    // `display` empty: $DISPLAY (none: every change fails). `stateFile` empty: defaultStateFile().
    explicit X11ServerEscapeKeys(std::string display = {}, std::string stateFile = {},
                                 std::chrono::milliseconds timeout = kDefaultTimeout);

    bool disable() override;
    bool restore() override;

    // $XDG_STATE_HOME/tevorin/xkb-escape-actions
    static std::string defaultStateFile();

private:
    enum class Saved { none, valid, unusable };
    Saved loadSaved(XkbEscapeRecord& record) const;
    void save(const XkbEscapeRecord& record);
    void forgetSaved();

    std::string display_;
    std::string stateFile_;
    std::chrono::milliseconds timeout_;
    // Holds the record when the state file could not be written: the keys still go off, and only
    // a crash before restore() loses it.
    std::optional<XkbEscapeRecord> unsaved_;
};

} // namespace tevorin::platform::linux_impl
