/*
 * Turns messages handed to write() into formatted lines and appends them to the log file on the
 * serial executor. write() bounds the queue with the pending_ counter and posts a task. That task
 * formats the line and calls writeLine(), which first tries the kept-open descriptor through
 * appendToCached() and otherwise reopens, creates or rotates the file by path. cachedFd_ is used
 * only from those tasks and from the destructor.
 */
#include "diag/DiagLogWriter.hpp"

#include "platform/AsioRuntime.hpp"
#include "platform/XdgPaths.hpp"
#include "util/FileIO.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tevorin::diag {

namespace {

bool writeAll(int fd, const std::string& data) {
    return util::writeAll(fd, data.data(), data.size());
}

// Reads the kernel's name for this process; an unreadable or empty first line falls back to the
// fixed name.
std::string currentProcessName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty()) return name;
    return "tevorin";
}

} // namespace

DiagLogWriter::DiagLogWriter(Options options, platform::ExecutorPtr serialExecutor)
    : options_(std::move(options)), executor_(std::move(serialExecutor)) {}

DiagLogWriter::~DiagLogWriter() {
    closeCached();
}

DiagLogWriter::Options DiagLogWriter::defaultOptions() {
    Options options;
    options.folderToCreate = platform::stateHome() + "/tevorin";
    options.logPath = options.folderToCreate + "/Tevorin-diag.log";
    options.processName = currentProcessName();
    return options;
}

std::string DiagLogWriter::formatTimestamp(std::chrono::system_clock::time_point when,
                                           std::optional<int> utcOffsetSeconds) {
    using namespace std::chrono;
    // Integer division truncates toward zero, so -1500 ms before the epoch gives -1 s and -500 ms;
    // the adjustment below turns that into -2 s and 500 ms.
    const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(sinceEpoch / 1000);
    int millis = static_cast<int>(sinceEpoch % 1000);
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm parts{};
    long offset = 0;
    // A fixed offset is applied by shifting the seconds and breaking them down as UTC; otherwise
    // the local zone supplies both the fields and its own offset through tm_gmtoff.
    if (utcOffsetSeconds) {
        offset = *utcOffsetSeconds;
        std::time_t shifted = seconds + offset;
        gmtime_r(&shifted, &parts);
    } else {
        localtime_r(&seconds, &parts);
        offset = parts.tm_gmtoff;
    }
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
    char zone[8] = "Z";
    // An offset of 19800 s formats as +05:30, and -3600 as -01:00; zero keeps "Z". The modulo
    // keeps the hours below 24, so two digits and the 8-byte buffer suffice.
    if (offset != 0) {
        const int magnitude = static_cast<int>((offset < 0 ? -offset : offset) % 86400);
        const int hours = magnitude / 3600;
        const int minutes = (magnitude % 3600) / 60;
        zone[0] = offset < 0 ? '-' : '+';
        zone[1] = static_cast<char>('0' + hours / 10);
        zone[2] = static_cast<char>('0' + hours % 10);
        zone[3] = ':';
        zone[4] = static_cast<char>('0' + minutes / 10);
        zone[5] = static_cast<char>('0' + minutes % 10);
        zone[6] = '\0';
    }
    char out[64];
    // Example: 1500 ms after the epoch with offset 0 gives 1970-01-01T00:00:01.500Z.
    std::snprintf(out, sizeof out, "%s.%03d%s", date, millis, zone);
    return out;
}

std::string DiagLogWriter::formatLine(const std::string& processName, const std::string& message,
                                      std::chrono::system_clock::time_point when, std::optional<int> utcOffsetSeconds) {
    std::string line;
    // The 40 bytes cover the brackets, spaces, the 29-character timestamp and the newline.
    line.reserve(processName.size() + message.size() + 40);
    line += '[';
    line += processName;
    line += "] [";
    line += formatTimestamp(when, utcOffsetSeconds);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void DiagLogWriter::write(std::string message, std::chrono::system_clock::time_point when) {
    // fetch_add reserves a slot before the check, so concurrent callers cannot all slip past the
    // limit together; a caller over the limit gives its slot back and counts the line as dropped.
    if (pending_.fetch_add(1) >= kMaxPendingLines) {
        pending_.fetch_sub(1);
        dropped_.fetch_add(1);
        return;
    }
    // shared_from_this() requires the writer to be owned by a shared_ptr. The task keeps the
    // writer alive until the line is written, and pending_ falls only afterwards.
    executor_->post([self = shared_from_this(), message = std::move(message), when] {
        self->writeLine(formatLine(self->options_.processName, message, when, self->options_.utcOffsetSeconds));
        self->pending_.fetch_sub(1);
    });
}

void DiagLogWriter::closeCached() {
    if (cachedFd_ >= 0) ::close(cachedFd_);
    cachedFd_ = -1;
}

// Deletes any earlier rotated copy, then moves the current log into its place. Neither result is
// checked, and the caller then creates a fresh file by path.
void DiagLogWriter::rotate() {
    const std::string rotated = rotatedLogPath();
    ::unlink(rotated.c_str());
    ::rename(options_.logPath.c_str(), rotated.c_str());
}

// True when the line went out through the kept-open handle; false sends the caller to reopen.
bool DiagLogWriter::appendToCached(const std::string& line) {
    if (cachedFd_ < 0) return false;
    // Seeking to the end yields the current size; if the seek fails, the handle is dropped so the
    // caller reopens the file by path.
    off_t size = ::lseek(cachedFd_, 0, SEEK_END);
    if (size < 0) {
        closeCached();
        return false;
    }
    // The check happens before the append, so the file can pass the threshold by up to one line.
    // At or past it, the file is rotated and false makes writeLine create a new one.
    if (static_cast<std::uint64_t>(size) < options_.rotationThreshold) {
        if (writeAll(cachedFd_, line)) return true;
        closeCached();
        return false;
    }
    closeCached();
    rotate();
    return false;
}

void DiagLogWriter::writeLine(const std::string& line) {
    if (appendToCached(line)) return;

    // Reached when no handle is kept, when the kept one failed, or right after a rotation; in that
    // last case the path is normally gone, so stat fails and a new file is created.
    const char* path = options_.logPath.c_str();
    struct stat st {};
    // An existing file is reopened and its size checked, so a file that had reached the threshold
    // earlier is rotated before the first line goes out.
    if (::stat(path, &st) == 0) {
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return;
        off_t size = ::lseek(fd, 0, SEEK_END);
        if (size >= 0 && static_cast<std::uint64_t>(size) >= options_.rotationThreshold) {
            ::close(fd);
            rotate();
        } else {
            cachedFd_ = fd;
            writeAll(fd, line);
            return;
        }
    } else if (!options_.folderToCreate.empty()) {
        // The folder is made only when the file is missing; its result is not checked, and a
        // failure shows up as the open below failing.
        platform::makeDirectories(options_.folderToCreate, 0700);
    }
    // No file (or just rotated away): start a new one holding this line.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The handle is cached only after the first line is written; otherwise it is closed, and the
    // next line starts over from the path.
    if (!writeAll(fd, line)) {
        ::close(fd);
        return;
    }
    cachedFd_ = fd;
}

} // namespace tevorin::diag
