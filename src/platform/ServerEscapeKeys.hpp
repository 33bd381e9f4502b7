#pragma once
// The window system's own escape keys (virtual terminal switching, the server kill key), which act
// below every client and so below any input grab. The kiosk lock turns them off while it holds the
// input and back on when it lets go.
// Thread-safety: calls block (they talk to the window system); one caller at a time, on a worker
// strand, never the main thread.

namespace tevorin::platform {

class ServerEscapeKeys {
public:
    virtual ~ServerEscapeKeys() = default;
    // Remembers the user's keyboard settings (persistently, so a later start can undo a crash) and
    // turns the escape keys off. A second call keeps what was remembered first. False when the keys
    // could not be turned off.
    virtual bool disable() = 0;
    // Puts the remembered settings back and forgets them; true at once when nothing is remembered.
    // Called on unlock, on exit and once at start.
    virtual bool restore() = 0;
};

} // namespace tevorin::platform
