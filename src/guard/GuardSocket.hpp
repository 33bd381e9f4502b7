#pragma once
// The Unix socket the student reaches the guard on, in the guard's runtime folder. Any process may
// connect, but only the student the guard started (its pid and user, from SO_PEERCRED) is answered;
// others are closed at once and counted in the log. One request per connection.
// Thread-safety: start() and stop() on the guard's thread; connections are served on the socket's
// own thread; setStudent() from any thread.
#include "guard/GuardService.hpp"
#include "util/FileIO.hpp"

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace tevorin::guard {

class GuardSocket {
public:
    static constexpr const char* kFileName = "student.sock";
    // The name the student looks for (platform_linux/SingleInstance).
    static constexpr const char* kInstanceFileName = "instance.sock";
    using Log = std::function<void(const std::string&)>;

    GuardSocket(GuardService& service, Log log) : service_(service), log_(std::move(log)) {}
    ~GuardSocket() { stop(); }
    GuardSocket(const GuardSocket&) = delete;
    GuardSocket& operator=(const GuardSocket&) = delete;

    // Makes the folder (root's, 0755) if needed and listens; false with `error` filled otherwise.
    // It also binds the student's single-instance socket, which the guard never serves: the student
    // is handed it with the port.
    bool start(const std::string& runtimeDir, std::string& error);
    int instanceSocket() const { return instance_.get(); }
    void stop();
    const std::string& path() const { return path_; }

    // The student now served; 0: none.
    void setStudent(pid_t pid, uid_t uid) {
        studentUid_.store(uid);
        studentPid_.store(pid);
    }

private:
    void serve();
    void answer(int connection);

    GuardService& service_;
    Log log_;
    std::string path_;
    util::UniqueFd listener_;
    util::UniqueFd instance_;
    util::UniqueFd wake_[2];
    std::thread thread_;
    std::atomic<pid_t> studentPid_{0};
    std::atomic<uid_t> studentUid_{0};
    long refused_ = 0;
    double refusalLoggedAt_ = -1e9;
};

} // namespace tevorin::guard
