#pragma once
// Headless observability: writes the newest broadcast image as PNG to one path, atomically, at most
// once a second. Encoding runs on its own serial executor so the main thread never waits on it; one
// write is in flight at a time and one newer image waits (the latest wins), so a slow disk or a
// large picture never queues pictures.
// Thread-safety: imageChanged() on the main executor; the rest happens on the writer's executors.
#include "platform/Clock.hpp"
#include "platform/Executor.hpp"
#include "platform/Timer.hpp"
#include "video/DecodedImage.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tevorin::app {

class SnapshotWriter : public std::enable_shared_from_this<SnapshotWriter> {
public:
    static constexpr double kMinimumIntervalSeconds = 1.0;

    SnapshotWriter(std::string path, const platform::Clock& clock, platform::TimerFactory& timers,
                   platform::ExecutorPtr mainExecutor, platform::ExecutorPtr writeExecutor);
    // The newest image to show (none: the broadcast was cleared; the last file stays).
    void imageChanged(std::optional<video::DecodedImage> image);

private:
    void schedule();
    void writeNow();
    void onWriteDone();

    std::string path_;
    const platform::Clock& clock_;
    platform::ExecutorPtr mainExecutor_;
    platform::ExecutorPtr writeExecutor_;
    std::unique_ptr<platform::Timer> timer_;
    std::optional<video::DecodedImage> pending_; // the newest image not yet handed to a write
    bool isWriting_ = false;                     // a write is on the write executor
    double lastWrite_ = -1e9;
};

} // namespace tevorin::app
