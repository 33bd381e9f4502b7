#pragma once
// The lock windows: one frameless, always-on-top window per display, placed over the whole display
// and kept out of the window manager's hands (so no manager can stack another window above it or
// let the user move it), each showing the lock view.
// Thread-safety: GUI thread only.
#include "kiosk/LockSurfaces.hpp"
#include "platform/WindowGuard.hpp"
#include "util/Signal.hpp"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QRect>
#include <QTimer>

#include <functional>
#include <vector>

class QQmlEngine;
class QScreen;

namespace tevorin::shell {

class KioskViewModel;

class LockWindows final : public QObject, public kiosk::LockSurfaces {
    Q_OBJECT

public:
    static constexpr int kRaiseIntervalMs = 1000;
    static constexpr int kHoldAttempts = 20;
    static constexpr int kHoldRetryMs = 50;

    struct ScreenArea {
        QScreen* screen = nullptr;
        QRect geometry;
    };
    using ScreenList = std::function<std::vector<ScreenArea>()>;

    // `screens` empty: every QScreen with its geometry. The view model is set before the first show().
    explicit LockWindows(QQmlEngine& engine, ScreenList screens = {});
    void setModel(KioskViewModel* model);
    // Keeps the windows in place against other clients from now on; must outlive this object.
    void setGuard(platform::WindowGuard* guard);
    ~LockWindows() override;

    void show() override;
    void raise() override;
    void hide() override;
    int screenCount() const override;
    int coveredCount() const override;

    const std::vector<QPointer<QQuickView>>& windows() const { return windows_; }
    // Gives the keyboard focus to the lock window under the pointer (the password field takes it).
    QQuickView* focusWindowUnderPointer();

private:
    void watchScreen(QScreen* screen);
    void holdInputForUnlockPanel(int attemptsLeft);
    void releaseInput();
    void screensChanged();

    QQmlEngine& engine_;
    KioskViewModel* model_ = nullptr;
    ScreenList screens_;
    std::vector<QPointer<QQuickView>> windows_;
    // Any client may raise its own window above ours (a window manager does on activation): the
    // lock windows go back on top every second.
    QTimer raiseTimer_;
    bool changePosted_ = false;
    bool unlockShown_ = false;
    QPointer<QQuickView> grabbing_; // holds keyboard and pointer while the unlock panel is open
    platform::WindowGuard* guard_ = nullptr;
    util::ScopedConnection guardRestored_;
};

} // namespace tevorin::shell
