#pragma once
// The tray icon and its menu, rebuilt from the node's state each time it opens: the way
// back to the main window and the way to quit.
// Thread-safety: GUI thread only.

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

    // What the menu shows of the node.
    struct State {
        bool isLocked = false;
        bool isRelayMode = false;
        bool hasUpstreamConnection = false;
        int relayDownstreamCount = 0;
        int connectionCount = 0;
    };
    // The node's state, or null once the node is gone (the menu is then empty).
    using StateSource = std::function<const State*()>;

    TrayMenu(StateSource state, Actions actions, QObject* parent = nullptr);
    ~TrayMenu() override;

    QMenu* menu() const { return menu_.get(); }
    // Shows the icon where the desktop has a tray.
    void show();

    // The menu's entries top to bottom for `state`; an empty text stands for a separator.
    static QStringList menuTexts(const State& state);
    // What aboutToShow does.
    void rebuild();

private:
    StateSource state_;
    Actions actions_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

} // namespace tevorin::shell
