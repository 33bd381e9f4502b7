/*
 * Presents the kiosk controller, the optional lock controller and the broadcast frame sink to QML.
 * The constructor subscribes to all three: lock changes become one changed() signal. Each new
 * image runs applyImage, which pushes the sink's latest image to every registered surface.
 * Surfaces are held as QPointers, so destroyed ones are pruned rather than dereferenced.
 */
#include "shell/KioskViewModel.hpp"

#include "kiosk/KioskModeController.hpp"
#include "shell/BroadcastVideoSurface.hpp"

#include <algorithm>

namespace tevorin::shell {

KioskViewModel::KioskViewModel(kiosk::KioskController& controller, kiosk::KioskModeController* lock,
                               std::shared_ptr<video::BroadcastFrameSink> frames, QObject* parent)
    : QObject(parent), controller_(controller), lock_(lock), frames_(std::move(frames)) {
    connections_.emplace_back(controller_.onLockStateChanged.connect([this](bool) { Q_EMIT changed(); }));
    // With a null lock, only the controller's lock-state change drives changed().
    if (lock_) connections_.emplace_back(lock_->onChanged.connect([this] { Q_EMIT changed(); }));
    // frames_ is dereferenced without a check, so the sink must be non-null.
    connections_.emplace_back(frames_->onImageChanged.connect([this] { applyImage(); }));
}

KioskViewModel::~KioskViewModel() = default;

bool KioskViewModel::isLocked() const {
    return controller_.isLocked();
}

bool KioskViewModel::unlockRequested() const {
    return lock_ && lock_->unlockRequested();
}

bool KioskViewModel::isInputBlocked() const {
    return lock_ && lock_->isInputBlocked();
}

QString KioskViewModel::unlockHint() const {
    if (!lock_ || !lock_->unlockHint()) return {};
    return QString::fromStdString(*lock_->unlockHint());
}

void KioskViewModel::requestEmergencyUnlock() {
    if (lock_) lock_->requestEmergencyUnlock();
}

void KioskViewModel::submitUnlock(const QString& password) {
    // When not locked this returns without emitting unlockFinished, so a waiting view gets no
    // answer.
    if (!lock_ || !lock_->isLocked()) return;
    // The answer may arrive after this view model is gone; the QPointer turns that case into a
    // no-op.
    QPointer<KioskViewModel> self(this);
    lock_->submitUnlock(password.toStdString(), [self](bool unlocked) {
        if (self) Q_EMIT self->unlockFinished(unlocked);
    });
}

void KioskViewModel::registerVideoLayer(BroadcastVideoSurface* surface) {
    // A repeated registration adds no duplicate, but still hands the surface the current image.
    if (std::find(surfaces_.begin(), surfaces_.end(), surface) == surfaces_.end()) surfaces_.emplace_back(surface);
    surface->setImage(frames_->latestImage());
}

void KioskViewModel::unregisterVideoLayer(BroadcastVideoSurface* surface) {
    std::erase_if(surfaces_, [surface](const QPointer<BroadcastVideoSurface>& s) { return !s || s == surface; });
}

void KioskViewModel::applyImage() {
    // Dropping destroyed surfaces first keeps the loop from calling through a null QPointer.
    std::erase_if(surfaces_, [](const QPointer<BroadcastVideoSurface>& s) { return !s; });
    const auto& image = frames_->latestImage();
    for (const auto& surface : surfaces_)
        surface->setImage(image);
    // While frames keep arriving, hasBroadcastFrame stays true, so the signal fires once for the
    // first frame and again only when it turns false.
    if (frames_->hasBroadcastFrame() != hadFrame_) {
        hadFrame_ = frames_->hasBroadcastFrame();
        Q_EMIT broadcastFrameChanged();
    }
}

} // namespace tevorin::shell
