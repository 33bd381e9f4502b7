#pragma once
// The tray icon and its menu, rebuilt from the command listener's state each time it opens: the way
// back to the main window and the way to quit.
// Thread-safety: GUI thread only.
#include "core/ListenerState.hpp"

#include <QMenu>
#include <QObject>
#include <QStringList>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

namespace tevorin::shell {

class TrayMenu final : public QObject {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> showWindow;
        std::function<void()> openAdvanced;
        std::function<void()> toggleRelay;
        std::function<void()> quit;
    };

    // The listener's published state, or null once the listener is gone (the menu is then empty).
    using StateSource = std::function<const core::ListenerState*()>;

    TrayMenu(StateSource state, Actions actions, QObject* parent = nullptr);
    ~TrayMenu() override;

    QMenu* menu() const { return menu_.get(); }
    // Shows the icon where the desktop has a tray.
    void show();

    // The menu's entries top to bottom for `state`; an empty text stands for a separator.
    static QStringList menuTexts(const core::ListenerState& state);
    // What aboutToShow does.
    void rebuild();

private:
    StateSource state_;
    Actions actions_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

} // namespace tevorin::shell
