#pragma once
// Prints lines to a stream from a thread of its own, so a terminal or pipe that stops reading
// never holds up the main thread. At most `maxQueued` lines wait; beyond that lines are dropped
// and a count of them is printed once the stream moves again.
// Thread-safety: print() is safe from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace tevorin::app {

class LinePrinter {
public:
    static constexpr std::size_t defaultMaxQueued = 4096;
    // How long destruction waits for the waiting lines before it leaves them.
    static constexpr std::chrono::milliseconds drainTimeout{300};

    // `out` must live until the process ends (std::cout does).
    explicit LinePrinter(std::ostream& out, std::size_t maxQueued = defaultMaxQueued);
    // Waits up to drainTimeout for the lines still waiting; a stream that is stuck is left to the
    // process's end instead of holding up the exit.
    ~LinePrinter();
    LinePrinter(const LinePrinter&) = delete;
    LinePrinter& operator=(const LinePrinter&) = delete;

    void print(std::string line);

private:
    struct Shared {
        Shared(std::ostream& stream, std::size_t limit) : out(stream), maxQueued(limit) {}
        std::ostream& out;
        const std::size_t maxQueued;
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable drained;
        std::deque<std::string> lines;
        std::size_t dropped = 0;
        bool writing = false;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace tevorin::app
