/*
 * Rate-limits PNG writes: imageChanged keeps only the newest image, schedule writes at once or
 * arms a one-shot timer for the rest of the interval, writeNow hands the image to the write
 * executor, and onWriteDone, back on the main executor, reschedules if a newer image came
 * meanwhile. Callbacks hold weak pointers, so the writer must be owned by a shared_ptr, and one
 * destroyed mid-write drops the completion.
 */
#include "app/SnapshotWriter.hpp"

#include "platform/GuardedWork.hpp"
#include "video/PngWriter.hpp"

namespace tevorin::app {

SnapshotWriter::SnapshotWriter(std::string path, const platform::Clock& clock, platform::TimerFactory& timers,
                               platform::ExecutorPtr mainExecutor, platform::ExecutorPtr writeExecutor)
    : path_(std::move(path)), clock_(clock), mainExecutor_(mainExecutor), writeExecutor_(std::move(writeExecutor)),
      timer_(timers.makeTimer(mainExecutor)) {}

void SnapshotWriter::imageChanged(std::optional<video::DecodedImage> image) {
    // An empty optional leaves any pending image and the written file as they are.
    if (!image) return;
    pending_ = std::move(image);
    schedule();
}

void SnapshotWriter::schedule() {
    // While a write or timer is pending only pending_ changes; that write's completion or the
    // timer picks up the newest.
    if (isWriting_ || timer_->isActive()) return;
    // lastWrite_ starts at -1e9, so the first image is written at once; written at 10.0 s, an
    // image at 10.3 s arms a 0.7 s timer.
    const double sinceLast = clock_.mediaSeconds() - lastWrite_;
    if (sinceLast >= kMinimumIntervalSeconds) {
        writeNow();
        return;
    }
    // The newest image at the end of the interval is the one written.
    std::weak_ptr<SnapshotWriter> weak = weak_from_this();
    timer_->startOnce(kMinimumIntervalSeconds - sinceLast, [weak] {
        if (auto self = weak.lock()) self->writeNow();
    });
}

void SnapshotWriter::writeNow() {
    if (!pending_ || isWriting_) return;
    // Stamped when the write starts, not when it ends.
    lastWrite_ = clock_.mediaSeconds();
    isWriting_ = true;
    std::weak_ptr<SnapshotWriter> weak = weak_from_this();
    writeExecutor_->post([image = std::move(*pending_), path = path_, main = mainExecutor_, weak] {
        video::PngWriter::writeAtomically(image, path);
        // Completion returns to the main executor, where isWriting_ and pending_ are touched.
        platform::postGuarded(main, weak, [](SnapshotWriter& self) { self.onWriteDone(); });
    });
    pending_.reset();
}

void SnapshotWriter::onWriteDone() {
    isWriting_ = false;
    if (pending_) schedule();
}

} // namespace tevorin::app
