#pragma once
// One student per user and machine. The running student listens on a Unix socket; a copy started
// later asks it to show its window and ends. Under the guard the socket is the guard's, in its
// runtime folder where only root can make files, and handed over with the port: the user cannot
// take the name to keep the real student from running. Without a guard it lies in the user's
// runtime folder, where only that user's own copies meet.
// Thread-safety: the functions are safe from any thread; the listener serves on a thread of its
// own and calls `onShow` there.
#include "util/FileIO.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tevorin::platform::linux_impl {

inline constexpr const char* kInstanceSocketName = "instance.sock";
// Where the guard keeps its sockets, for tests that run it elsewhere.
inline constexpr const char* kGuardRuntimeDirVariable = "TEVORIN_GUARD_RUNTIME_DIR";
inline constexpr const char* kDefaultGuardRuntimeDir = "/run/tevorin";

// The guard's socket first, then the user's own.
std::vector<std::string> instanceSocketPaths();
// True when a running student answered the request to show itself. On the guard's socket
// (`heldByGuard`) a request still waiting in its queue counts too: the guard is starting the
// student again and holds the socket meanwhile.
bool askRunningStudentToShow(const std::string& path, bool heldByGuard);
// The user's own socket, bound and listening; a stale one left by a crash is replaced.
util::UniqueFd listenForOtherCopies(std::string& error);

class InstanceListener {
public:
    explicit InstanceListener(util::UniqueFd socket);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    // Called on the listener's thread for each request; empty: none (requests still answered).
    void onShow(std::function<void()> show);

private:
    void serve();

    util::UniqueFd socket_;
    util::UniqueFd wake_[2];
    std::mutex mutex_;
    std::function<void()> show_;
    std::thread thread_;
};

} // namespace tevorin::platform::linux_impl
