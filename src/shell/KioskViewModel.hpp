#pragma once
// What the lock view and the main window observe of the kiosk lock, and the broadcast surfaces'
// registry: every new broadcast picture goes straight to the registered surfaces, without a
// property change per frame.
// Thread-safety: GUI thread only.
#include "kiosk/KioskController.hpp"
#include "util/Signal.hpp"
#include "video/BroadcastFrameSink.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

namespace tevorin::kiosk {
class KioskModeController;
}

namespace tevorin::shell {

class BroadcastVideoSurface;

class KioskViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLocked READ isLocked NOTIFY changed)
    Q_PROPERTY(bool unlockRequested READ unlockRequested NOTIFY changed)
    Q_PROPERTY(bool isInputBlocked READ isInputBlocked NOTIFY changed)
    Q_PROPERTY(QString unlockHint READ unlockHint NOTIFY changed)
    Q_PROPERTY(bool hasBroadcastFrame READ hasBroadcastFrame NOTIFY broadcastFrameChanged)

public:
    // `lock` is the desktop controller, or null where the lock has no view (headless controller):
    // then only the lock state is shown.
    KioskViewModel(kiosk::KioskController& controller, kiosk::KioskModeController* lock,
                   std::shared_ptr<video::BroadcastFrameSink> frames, QObject* parent = nullptr);
    ~KioskViewModel() override;

    bool isLocked() const;
    bool unlockRequested() const;
    bool isInputBlocked() const;
    QString unlockHint() const;
    bool hasBroadcastFrame() const { return frames_->hasBroadcastFrame(); }

    Q_INVOKABLE void requestEmergencyUnlock();
    // Answers through unlockFinished.
    Q_INVOKABLE void submitUnlock(const QString& password);

    // A surface in a window shows the current picture at once and every later one.
    void registerVideoLayer(BroadcastVideoSurface* surface);
    void unregisterVideoLayer(BroadcastVideoSurface* surface);

Q_SIGNALS:
    void changed();
    void broadcastFrameChanged();
    void unlockFinished(bool unlocked);

private:
    void applyImage();

    kiosk::KioskController& controller_;
    kiosk::KioskModeController* lock_;
    std::shared_ptr<video::BroadcastFrameSink> frames_;
    std::vector<QPointer<BroadcastVideoSurface>> surfaces_;
    bool hadFrame_ = false;
    std::vector<util::ScopedConnection> connections_;
};

} // namespace tevorin::shell
