// Reads the capture time the teacher stamped into each picture back off a window on the X server, as
// the student's screen shows it, and reports how old each picture was when its pixels were there.
// Samples only the few hundred pixels holding the code (MIT-SHM, so a read is one round trip and a
// copy the size of the code), at a fixed rate; one JSON line on SIGTERM, SIGINT or after --seconds.
// Usage: glass_to_glass_reader --window ID|lock --picture WxH [--rate N] [--skip SECONDS] [--seconds SECONDS]
// "lock": the student's lock window (named "Tevorin"), which may sit in the Composite overlay window,
// out of the root window's tree; waited for up to 20 s.
// The picture is assumed to be fitted into the window, centred; where it is not found there, the top
// right quarter of the window is searched once a second and the code followed wherever it is.
#include "CaptureStamp.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

using tevorin::teacher::CaptureStamp;

std::atomic<bool> stopping{false};

std::int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// One XImage in a shared memory segment of its own, read from `window` at a place that may move.
class ShmRegion {
public:
    ShmRegion(Display* display, int width, int height) : display_(display) {
        const int screen = DefaultScreen(display);
        image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                                 static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr, &info_,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (image_ == nullptr) return;
        info_.shmid =
            shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        if (info_.shmid < 0) return;
        info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        info_.readOnly = False;
        // Marked for removal at once: the segment goes with the last detach, even if we are killed.
        attached_ = info_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &info_);
        XSync(display, False);
        shmctl(info_.shmid, IPC_RMID, nullptr);
    }
    ~ShmRegion() {
        if (attached_) XShmDetach(display_, &info_);
        if (info_.shmaddr != nullptr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
        if (image_ != nullptr) {
            image_->data = nullptr;
            XDestroyImage(image_);
        }
    }
    ShmRegion(const ShmRegion&) = delete;
    ShmRegion& operator=(const ShmRegion&) = delete;

    bool ok() const { return attached_ && image_->bits_per_pixel == 32; }
    int width() const { return image_->width; }
    int height() const { return image_->height; }

    // The window's pixels at (x, y) as grey into `gray`; false when the server refused.
    bool read(Window window, int x, int y, std::vector<std::uint8_t>& gray) {
        if (!XShmGetImage(display_, window, image_, x, y, AllPlanes)) return false;
        gray.resize(static_cast<std::size_t>(image_->width) * static_cast<std::size_t>(image_->height));
        for (int row = 0; row < image_->height; ++row) {
            const auto* pixel = reinterpret_cast<const std::uint8_t*>(image_->data + row * image_->bytes_per_line);
            std::uint8_t* out = &gray[static_cast<std::size_t>(row) * static_cast<std::size_t>(image_->width)];
            for (int column = 0; column < image_->width; ++column, pixel += 4)
                out[column] = static_cast<std::uint8_t>((pixel[0] * 29 + pixel[1] * 150 + pixel[2] * 77) >> 8);
        }
        return true;
    }

private:
    Display* display_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
};

// The largest viewable window named "Tevorin" under `top`, or 0.
Window findNamed(Display* display, Window top, long& bestArea) {
    Window best = 0;
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, top, &rootReturn, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        char* name = nullptr;
        const bool named =
            XFetchName(display, children[i], &name) && name != nullptr && std::strcmp(name, "Tevorin") == 0;
        if (name != nullptr) XFree(name);
        const long area = static_cast<long>(attributes.width) * attributes.height;
        if (named && area > bestArea) {
            best = children[i];
            bestArea = area;
        }
        if (const Window below = findNamed(display, children[i], bestArea)) best = below;
    }
    if (children != nullptr) XFree(children);
    return best;
}

Window findLockWindow(Display* display) {
    const Window root = DefaultRootWindow(display);
    long area = 0;
    Window found = findNamed(display, root, area);
    int event = 0, error = 0;
    if (XCompositeQueryExtension(display, &event, &error)) {
        const Window overlay = XCompositeGetOverlayWindow(display, root);
        if (const Window inOverlay = findNamed(display, overlay, area)) found = inOverlay;
        XCompositeReleaseOverlayWindow(display, root);
    }
    return found;
}

struct Options {
    bool lockWindow = false;
    Window window = 0;
    int pictureWidth = 0;
    int pictureHeight = 0;
    double rate = 500;
    double skipSeconds = 0;
    double seconds = 0; // 0: until a signal
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--window") {
            options.lockWindow = std::strcmp(value, "lock") == 0;
            if (!options.lockWindow) options.window = static_cast<Window>(std::strtoul(value, nullptr, 0));
        } else if (name == "--picture") {
            if (std::sscanf(value, "%dx%d", &options.pictureWidth, &options.pictureHeight) != 2) return std::nullopt;
        } else if (name == "--rate") {
            options.rate = std::atof(value);
        } else if (name == "--skip") {
            options.skipSeconds = std::atof(value);
        } else if (name == "--seconds") {
            options.seconds = std::atof(value);
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || (options.window == 0 && !options.lockWindow) || options.pictureWidth <= 0 || options.rate <= 0)
        return std::nullopt;
    return options;
}

double percentile(std::vector<double> sorted, double share) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

int errorsSeen = 0;
int onXError(Display*, XErrorEvent*) {
    ++errorsSeen; // a read of a window being unmapped: counted as unreadable, not fatal
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: glass_to_glass_reader --window ID|lock --picture WxH [--rate N] [--skip SECONDS] "
                             "[--seconds SECONDS]\n");
        return 2;
    }
    const auto placement = CaptureStamp::placement(options->pictureWidth, options->pictureHeight);
    if (!placement) {
        std::fprintf(stderr, "glass_to_glass_reader: a %dx%d picture holds no stamp\n", options->pictureWidth,
                     options->pictureHeight);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr || !XShmQueryExtension(display)) {
        std::fprintf(stderr, "glass_to_glass_reader: no X display with MIT-SHM\n");
        return 1;
    }
    // Closed last, after the shared images are detached from it.
    const std::unique_ptr<Display, int (*)(Display*)> displayOwner(display, XCloseDisplay);
    XSetErrorHandler(onXError);
    for (int attempt = 0; options->lockWindow && options->window == 0 && attempt < 400; ++attempt) {
        options->window = findLockWindow(display);
        if (options->window == 0) usleep(50'000);
    }
    if (options->window == 0) {
        std::fprintf(stderr, "glass_to_glass_reader: no lock window\n");
        return 1;
    }
    std::fprintf(stderr, "glass_to_glass_reader: reading window 0x%lx\n", options->window);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, options->window, &attributes)) {
        std::fprintf(stderr, "glass_to_glass_reader: no window 0x%lx\n", options->window);
        return 1;
    }
    const int windowWidth = attributes.width;
    const int windowHeight = attributes.height;

    // Where the code lands when the picture is fitted into the window and centred, a cell around it.
    const double scale = std::min(static_cast<double>(windowWidth) / options->pictureWidth,
                                  static_cast<double>(windowHeight) / options->pictureHeight);
    const double left = (windowWidth - options->pictureWidth * scale) / 2;
    const double top = (windowHeight - options->pictureHeight * scale) / 2;
    const double cell = placement->width / CaptureStamp::kColumns * scale;
    const int regionWidth = std::min(windowWidth, static_cast<int>(std::ceil(placement->width * scale + 2 * cell)));
    const int regionHeight = std::min(windowHeight, static_cast<int>(std::ceil(placement->height * scale + 2 * cell)));
    const auto clampX = [&](double x) {
        return std::clamp(static_cast<int>(std::lround(x)), 0, windowWidth - regionWidth);
    };
    const auto clampY = [&](double y) {
        return std::clamp(static_cast<int>(std::lround(y)), 0, windowHeight - regionHeight);
    };
    int regionX = clampX(left + placement->x * scale - cell);
    int regionY = clampY(top + placement->y * scale - cell);

    ShmRegion region(display, regionWidth, regionHeight);
    ShmRegion quarter(display, std::max(1, windowWidth / 2), std::max(1, windowHeight / 2));
    if (!region.ok() || !quarter.ok()) {
        std::fprintf(stderr, "glass_to_glass_reader: cannot share 32-bit images with the X server\n");
        return 1;
    }
    std::signal(SIGTERM, [](int) { stopping = true; });
    std::signal(SIGINT, [](int) { stopping = true; });

    const std::int64_t period = std::max<std::int64_t>(1, std::llround(1e6 / options->rate));
    const std::int64_t started = monotonicMicros();
    std::int64_t next = started;
    std::int64_t lastFound = started;
    std::int64_t lastSearch = started;
    std::int64_t firstStamp = -1;
    std::optional<std::uint32_t> lastStamp;
    std::int64_t reads = 0, searches = 0, unreadable = 0, stamps = 0, implausible = 0, readMicros = 0;
    std::vector<double> latencies; // ms, of stamps seen after the skip
    std::vector<std::uint8_t> gray;
    while (!stopping && (options->seconds <= 0 || monotonicMicros() - started < options->seconds * 1e6)) {
        next += period;
        const std::int64_t now = monotonicMicros();
        if (next < now) next = now; // late: no burst to catch up
        const timespec due{static_cast<time_t>(next / 1'000'000), static_cast<long>(next % 1'000'000) * 1000};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        if (stopping) break;

        const std::int64_t before = monotonicMicros();
        const int errorsBefore = errorsSeen;
        const bool got = region.read(options->window, regionX, regionY, gray);
        XSync(display, False);
        const std::int64_t seenAt = monotonicMicros();
        ++reads;
        readMicros += seenAt - before;
        std::optional<CaptureStamp::Reading> reading;
        if (got && errorsSeen == errorsBefore) {
            reading = CaptureStamp::read({gray.data(), region.width(), region.height(), region.width()});
        } else {
            ++unreadable;
        }
        if (!reading && seenAt - lastFound > 1'000'000 && seenAt - lastSearch > 1'000'000) {
            // Not where it should be: look over the whole top right quarter, then follow it there.
            lastSearch = seenAt;
            ++searches;
            if (quarter.read(options->window, windowWidth - quarter.width(), 0, gray)) {
                if (const auto found =
                        CaptureStamp::read({gray.data(), quarter.width(), quarter.height(), quarter.width()})) {
                    const double foundCell = static_cast<double>(found->frame.width) / CaptureStamp::kFramedColumns;
                    regionX = clampX(windowWidth - quarter.width() + found->frame.x - 2 * foundCell);
                    regionY = clampY(found->frame.y - 2 * foundCell);
                }
            }
            continue; // a search is slow: its time is no picture's age
        }
        if (!reading) continue;
        lastFound = seenAt;
        if (lastStamp == reading->micros) continue;
        lastStamp = reading->micros;
        // The pixels were there by the time the read returned: an age at most one read period long.
        const auto age = static_cast<std::uint32_t>(static_cast<std::uint32_t>(seenAt) - reading->micros);
        if (age > 10'000'000) {
            ++implausible; // older than any stream keeps a picture on screen: not this run's
            continue;
        }
        ++stamps;
        if (firstStamp < 0) firstStamp = seenAt;
        if (seenAt - firstStamp >= options->skipSeconds * 1e6) latencies.push_back(age / 1000.0);
    }
    const double elapsed = static_cast<double>(monotonicMicros() - started) / 1e6;
    // Our own share of a core: the reader competes with what it measures on a small machine.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::sort(latencies.begin(), latencies.end());
    const double mean = latencies.empty() ? 0
                                          : std::accumulate(latencies.begin(), latencies.end(), 0.0) /
                                                static_cast<double>(latencies.size());
    std::printf("{\"reads\":%lld,\"readsPerSecond\":%.1f,\"readMs\":%.3f,\"cpuPercent\":%.1f,\"region\":\"%dx%d+%d+%"
                "d\",\"searches\":%lld,"
                "\"unreadable\":%lld,\"stamps\":%lld,\"implausible\":%lld,\"measured\":%zu,\"p50Ms\":%.1f,"
                "\"p95Ms\":%.1f,\"p99Ms\":%.1f,\"maxMs\":%.1f,\"meanMs\":%.1f}\n",
                static_cast<long long>(reads), static_cast<double>(reads) / elapsed,
                reads ? static_cast<double>(readMicros) / static_cast<double>(reads) / 1000 : 0.0,
                100 * cpuSeconds / elapsed, regionWidth, regionHeight, regionX, regionY,
                static_cast<long long>(searches), static_cast<long long>(unreadable), static_cast<long long>(stamps),
                static_cast<long long>(implausible), latencies.size(), percentile(latencies, 0.5),
                percentile(latencies, 0.95), percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back(),
                mean);
    return 0;
}
