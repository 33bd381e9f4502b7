#pragma once
// Follows a headless student's --snapshot file while something happens to the student: every picture
// written (the writer replaces the file at most once a second while pictures come), whether its
// centre shows the expected colour, and the longest stretch without a new picture, which is how long
// the picture froze give or take the writer's second.
// Thread-safety: polls on a thread of its own; finish() from the thread that made it.
#include "support/PngRead.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

namespace tevorin::test_support {

class SnapshotWatch {
public:
    struct Seen {
        int pictures = 0;
        int otherColours = 0;                      // pictures whose centre is not the expected colour
        std::optional<std::array<int, 3>> another; // the first such colour
        std::chrono::milliseconds longestGap{0};   // from the start, between pictures, to finish()
    };

    SnapshotWatch(std::string path, std::array<int, 3> expected, int tolerance = 12)
        : path_(std::move(path)), expected_(expected), tolerance_(tolerance), thread_([this] { follow(); }) {}
    ~SnapshotWatch() { finish(); }
    SnapshotWatch(const SnapshotWatch&) = delete;
    SnapshotWatch& operator=(const SnapshotWatch&) = delete;

    Seen finish() {
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
        }
        return seen_;
    }

private:
    void follow() {
        const auto started = std::chrono::steady_clock::now();
        auto last = started;
        std::optional<std::pair<ino_t, timespec>> version;
        auto note = [&](std::chrono::steady_clock::time_point now) {
            seen_.longestGap =
                std::max(seen_.longestGap, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
        };
        // A picture written before the watch started does not count as a new one.
        struct stat status {};
        if (::stat(path_.c_str(), &status) == 0) version = {status.st_ino, status.st_mtim};
        while (!stopping_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::stat(path_.c_str(), &status) != 0) continue;
            const bool same = version && version->first == status.st_ino &&
                              version->second.tv_sec == status.st_mtim.tv_sec &&
                              version->second.tv_nsec == status.st_mtim.tv_nsec;
            if (same) continue;
            version = {status.st_ino, status.st_mtim};
            const auto now = std::chrono::steady_clock::now();
            note(now);
            last = now;
            ++seen_.pictures;
            const auto picture = readPng(path_);
            const auto centre =
                picture ? picture->rgbAt(picture->width / 2, picture->height / 2) : std::array<int, 3>{-1, -1, -1};
            bool near = true;
            for (std::size_t c = 0; c < 3; ++c)
                near = near && std::abs(centre[c] - expected_[c]) <= tolerance_;
            if (!near && seen_.otherColours++ == 0) seen_.another = centre;
        }
        note(std::chrono::steady_clock::now());
    }

    std::string path_;
    std::array<int, 3> expected_;
    int tolerance_;
    std::atomic<bool> stopping_{false};
    Seen seen_;
    std::thread thread_; // last: starts once everything it reads is made
};

inline std::ostream& operator<<(std::ostream& out, const SnapshotWatch::Seen& seen) {
    out << seen.pictures << " pictures, " << seen.otherColours << " in another colour";
    if (seen.another)
        out << " (first " << (*seen.another)[0] << "," << (*seen.another)[1] << "," << (*seen.another)[2] << ")";
    return out << ", longest without a new one " << seen.longestGap.count() << " ms";
}

} // namespace tevorin::test_support
