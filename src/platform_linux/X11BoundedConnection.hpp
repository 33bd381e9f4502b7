#pragma once
// An X connection whose every wait ends by one deadline. xcb waits for replies without a time
// limit, and a server that stops answering (hung, or not a server at all) must not hold a worker
// for ever: a watchdog thread shuts the socket down when the time is up, and xcb then fails every
// call at once. Local displays are bounded from the first byte; a remote (TCP) display only once
// xcb has connected.
// Thread-safety: the connection belongs to the thread that made it; the watchdog touches nothing
// but the socket.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct xcb_connection_t;

namespace tevorin::platform::linux_impl {

class X11BoundedConnection {
public:
    X11BoundedConnection(const std::string& display, std::chrono::milliseconds timeout);
    ~X11BoundedConnection();
    X11BoundedConnection(const X11BoundedConnection&) = delete;
    X11BoundedConnection& operator=(const X11BoundedConnection&) = delete;

    // None when the connection failed (or the deadline passed while connecting).
    xcb_connection_t* get() const { return connection_; }
    // Whether the deadline passed: the connection is then broken.
    bool timedOut() const;

private:
    static int openLocalSocket(int displayNumber);
    void connectLocal(int displayNumber);
    // Starts the watchdog on the socket behind `fd`; false when it could not.
    bool watch(int fd);

    std::chrono::steady_clock::time_point deadline_;
    xcb_connection_t* connection_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    bool timedOut_ = false;
    std::thread watchdog_;
};

} // namespace tevorin::platform::linux_impl
