#include "shell/LockWindows.hpp"

#include "shell/KioskViewModel.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace tevorin::shell {

LockWindows::LockWindows(QQmlEngine& engine, ScreenList screens) : engine_(engine), screens_(std::move(screens)) {
    if (!screens_) {
        screens_ = [] {
            std::vector<ScreenArea> areas;
            for (QScreen* screen : QGuiApplication::screens())
                areas.push_back({screen, screen->geometry()});
            return areas;
        };
    }
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        watchScreen(screen);
        screensChanged();
    });
    connect(app, &QGuiApplication::screenRemoved, this, [this] { screensChanged(); });
    for (QScreen* screen : QGuiApplication::screens())
        watchScreen(screen);
    raiseTimer_.setInterval(kRaiseIntervalMs);
    connect(&raiseTimer_, &QTimer::timeout, this, [this] { raise(); });
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive && !windows_.empty()) onFocusLost.emit();
    });
}

void LockWindows::setModel(KioskViewModel* model) {
    model_ = model;
    connect(model_, &KioskViewModel::changed, this, [this] {
        const bool requested = model_->unlockRequested();
        const bool opened = requested && !unlockShown_;
        const bool closed = !requested && unlockShown_;
        unlockShown_ = requested;
        if (opened) holdInputForUnlockPanel(kHoldAttempts);
        if (closed) releaseInput();
    });
}

void LockWindows::setGuard(platform::WindowGuard* guard) {
    guard_ = guard;
    guardRestored_ = guard_ ? util::ScopedConnection(guard_->onRestored.connect([this] { onCoverageChanged.emit(); }))
                            : util::ScopedConnection();
}

LockWindows::~LockWindows() {
    if (guard_) guard_->releaseAll();
    for (auto& window : windows_)
        delete window.data();
}

void LockWindows::watchScreen(QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, [this] { screensChanged(); });
}

void LockWindows::screensChanged() {
    // Adding a display reports several changes at once: the windows are rebuilt once.
    if (changePosted_) return;
    changePosted_ = true;
    QTimer::singleShot(0, this, [this] {
        changePosted_ = false;
        onScreensChanged.emit();
    });
}

void LockWindows::show() {
    hide();
    for (const auto& area : screens_()) {
        auto* view = new QQuickView(&engine_, nullptr);
        view->setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                       Qt::X11BypassWindowManagerHint);
        view->setColor(Qt::black);
        view->setTitle(QStringLiteral("Tevorin"));
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->setInitialProperties({{QStringLiteral("kiosk"), QVariant::fromValue(model_)}});
        view->setSource(QUrl(QStringLiteral("qrc:/tevorin/qml/KioskLockView.qml")));
        if (area.screen) view->setScreen(area.screen);
        view->setGeometry(area.geometry);
        // A Wayland client cannot place its windows: it asks for full screen on the screen's output
        // (the compositor's lock shows these windows inside its cover).
        if (QGuiApplication::platformName() == QLatin1String("wayland"))
            view->showFullScreen();
        else
            view->show();
        view->raise();
        if (guard_) {
            const QRect& place = area.geometry;
            guard_->hold(view->winId(), {place.x(), place.y(), place.width(), place.height()});
        }
        windows_.emplace_back(view);
    }
    raise();
    if (!windows_.empty()) raiseTimer_.start();
}

int LockWindows::screenCount() const {
    return static_cast<int>(screens_().size());
}

int LockWindows::coveredCount() const {
    if (guard_) return std::min(guard_->intactCount(), static_cast<int>(windows_.size()));
    int covered = 0;
    for (const auto& window : windows_) {
        if (window && window->isVisible() && window->isExposed() && window->screen() &&
            window->geometry().contains(window->screen()->geometry()))
            ++covered;
    }
    return covered;
}

void LockWindows::raise() {
    for (auto& window : windows_) {
        if (window) window->raise();
    }
}

void LockWindows::hide() {
    raiseTimer_.stop();
    releaseInput();
    // Before the windows go: the guard must not put back what is being taken down.
    if (guard_) guard_->releaseAll();
    // Deferred: hide() may be reached from an event of one of these windows.
    for (auto& window : windows_) {
        if (!window) continue;
        window->hide();
        window->deleteLater();
    }
    windows_.clear();
}

void LockWindows::holdInputForUnlockPanel(int attemptsLeft) {
    // The lock's grab of the whole desktop is released so the password can be typed; the keys and
    // the pointer stay with the lock window, so no shortcut of the desktop or of another program
    // can reach past the lock meanwhile.
    grabbing_ = focusWindowUnderPointer();
    if (!grabbing_) return;
    const bool keyboard = grabbing_->setKeyboardGrabEnabled(true);
    const bool pointer = grabbing_->setMouseGrabEnabled(true);
    // The release of the desktop-wide grab travels on another connection and may reach the server
    // after this request.
    if ((keyboard && pointer) || attemptsLeft <= 1) return;
    QTimer::singleShot(kHoldRetryMs, this, [this, attemptsLeft] {
        if (unlockShown_) holdInputForUnlockPanel(attemptsLeft - 1);
    });
}

void LockWindows::releaseInput() {
    // Before the lock takes the whole desktop's input again: X refuses a second grab.
    if (!grabbing_) return;
    grabbing_->setKeyboardGrabEnabled(false);
    grabbing_->setMouseGrabEnabled(false);
    grabbing_.clear();
}

QQuickView* LockWindows::focusWindowUnderPointer() {
    QQuickView* target = nullptr;
    for (auto& window : windows_) {
        if (!window) continue;
        if (!target) target = window;
        if (window->screen() && window->geometry().contains(QCursor::pos(window->screen()))) {
            target = window;
            break;
        }
    }
    if (target) target->requestActivate();
    return target;
}

} // namespace tevorin::shell
