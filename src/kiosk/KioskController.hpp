#pragma once
// The lock controller as the command listener drives it. The desktop shell provides the real one
// (lock windows, input grab); headless runs use HeadlessKioskController.
// Thread-safety: main thread only.
#include "protocol/LockStatePayload.hpp"
#include "util/Signal.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace tevorin::kiosk {

class KioskController {
public:
    virtual ~KioskController() = default;
    virtual void enterKiosk() = 0;
    virtual void exitKiosk() = 0;
    virtual bool isLocked() const = 0;
    // Drops the broadcast picture shown behind the lock view.
    // Where the lock stands, part by part, as the teacher is told it.
    virtual protocol::LockStatePayload lockState() const = 0;

    // Emitted on the main thread.
    util::Signal<bool> onLockStateChanged; // locked
    util::Signal<const std::string&> onLog;
    // The state the teachers must hear: after every lock and unlock once it has settled, and at
    // every change of one of its parts.
    util::Signal<const protocol::LockStatePayload&> onLockStateReport;
};

} // namespace tevorin::kiosk
