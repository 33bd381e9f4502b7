#pragma once
// The platform facilities only a desktop program has, as interfaces: the lock's input grab and
// window guard, the display server's escape keys, the login item and the shutdown watcher. Built
// once the display connection exists, before the node whose lock uses them; the headless student
// has none. One factory fills it for Linux (platform_linux/LinuxPlatform.hpp).
// Thread-safety: a plain bundle; see each service.
#include "platform/InputGrab.hpp"
#include "platform/LoginItem.hpp"
#include "platform/ServerEscapeKeys.hpp"
#include "platform/ShutdownWatcher.hpp"
#include "platform/WindowGuard.hpp"

#include <memory>

namespace tevorin::platform {

struct DesktopServices {
    std::unique_ptr<InputGrab> grab;
    // Shared: the lock's worker tasks hold it past a call.
    std::shared_ptr<ServerEscapeKeys> escapeKeys;
    std::unique_ptr<WindowGuard> windowGuard;
    std::unique_ptr<LoginItem> loginItem;
    // Shared: it is started on a worker.
    std::shared_ptr<ShutdownWatcher> shutdownWatcher;
};

} // namespace tevorin::platform
