#pragma once
// Keeps the lock windows where the lock put them. Any client of the display server may unmap,
// move, resize, restack or reparent another client's window, and may raise its own windows over
// it; the guard puts each held window back from the server's own events, at once, and on X11
// keeps it in a layer ordinary windows cannot reach.
// Thread-safety: main thread only; onRestored is emitted there.
#include "util/Signal.hpp"

#include <cstdint>

namespace tevorin::platform {

class WindowGuard {
public:
    struct Area {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    virtual ~WindowGuard() = default;
    // Holds the native window `window` over `area` (in its screen's coordinates) until released.
    virtual void hold(std::uint64_t window, Area area) = 0;
    // Lets go of every held window before they are destroyed.
    virtual void releaseAll() = 0;
    // Held windows that are mapped where they belong.
    virtual int intactCount() const = 0;
    // The display connection's descriptor (-1: none): the owner watches it and calls
    // processEvents() whenever it is readable and before its loop sleeps.
    virtual int fileDescriptor() const { return -1; }
    virtual void processEvents() {}

    // A held window was disturbed and has been put back (or could not be).
    util::Signal<> onRestored;
};

} // namespace tevorin::platform
