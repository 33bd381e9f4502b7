#pragma once
// What a headless student's standard output says of the commands it got.
#include "support/ChildProcess.hpp"

#include <chrono>
#include <string>

namespace tevorin::test_support {

struct UnlockSeen {
    bool unlocked = false;
    bool lockedBefore = false; // a lock line came before the unlock line
};

// Reads the student's lines until its unlock line, or until a line takes longer than `timeout`.
// Commands keep their order, so an unlock with no lock before it proves a lock never arrived.
inline UnlockSeen readUntilUnlock(ChildProcess& student, std::chrono::milliseconds timeout) {
    UnlockSeen seen;
    while (!seen.unlocked) {
        auto line = student.readLine(timeout);
        if (!line) break;
        seen.lockedBefore = seen.lockedBefore || line->find("收到鎖定指令") != std::string::npos;
        seen.unlocked = line->find("收到解鎖指令") != std::string::npos;
    }
    return seen;
}

} // namespace tevorin::test_support
