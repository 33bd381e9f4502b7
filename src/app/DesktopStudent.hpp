#pragma once
// The desktop program: the Qt application whose event loop is the core's main thread, with the
// lock windows, the input grab, the main window, the tray and the quit guard's dialogs. Members
// are declared in the order they are built, so they are torn down in the reverse order: the
// windows before the models they show, the models before the node they follow, the node before
// the runtime it runs on.
// Thread-safety: constructed, run and destroyed on the GUI thread.
#include "app/LinePrinter.hpp"
#include "app/StudentApp.hpp"
#include "core/StudentNode.hpp"
#include "kiosk/InputInterceptor.hpp"
#include "kiosk/KioskModeController.hpp"
#include "platform/DesktopServices.hpp"
#include "shell/KioskViewModel.hpp"
#include "shell/LockWindows.hpp"
#include "shell/QtMainExecutor.hpp"
#include "shell/ShellDialogs.hpp"
#include "shell/StudentWindowModel.hpp"
#include "shell/TrayMenu.hpp"
#include "util/Signal.hpp"

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSocketNotifier>

#include <boost/asio/signal_set.hpp>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace tevorin::app {

class DesktopStudent {
public:
    // `handedOver`: the port's socket from the guard that started this process, if any.
    DesktopStudent(const std::vector<std::string>& arguments, std::ostream& out,
                   platform::linux_impl::HandedOverSocket handedOver = {});
    ~DesktopStudent();
    DesktopStudent(const DesktopStudent&) = delete;
    DesktopStudent& operator=(const DesktopStudent&) = delete;

    // Returns the process exit code.
    int run();
    // Another copy of the student was started: this one shows itself instead. Any thread.
    void showOnRequest();

private:
    // Names, the tray-only life and the QML types, before anything else uses the application.
    static bool setUpApplication();
    std::unique_ptr<kiosk::KioskController> makeKiosk(const core::StudentNode::KioskParts& parts);
    QQuickWindow* makeMainWindow();
    // The quit the window's Ctrl+Q and the tray ask for: only what the quit guard allows.
    void requestQuit();
    void showMainWindow();
    // The grab and the guard read the display's events on the main thread.
    void watchDisplayEvents(int descriptor, std::function<void()> processEvents);
    const shell::TrayMenu::State* trayState();

    // Tasks for the main thread are dropped once the node is gone, before the runtime stops.
    struct DetachOnExit {
        std::shared_ptr<shell::QtMainExecutor> executor;
        ~DetachOnExit() { executor->detach(); }
    };

    // QApplication keeps a reference to the argument count.
    int argc_ = 1;
    char name_[16] = "tevorin-student";
    char* argv_[2] = {name_, nullptr};
    QApplication application_;
    const bool applicationReady_;
    const std::shared_ptr<shell::QtMainExecutor> mainExecutor_;
    StudentApp::Services services_;
    shell::ShellQuitPrompter prompter_;
    // The grab, the window guard, the display server's escape keys (VT switching, the zap key: the
    // lock turns them off before it takes the grab and back on when it lets go), the login item and
    // the shutdown watcher (a shutdown, restart or log-out is never held up by the quit password).
    platform::DesktopServices desktop_;
    std::vector<std::unique_ptr<QSocketNotifier>> displayNotifiers_;
    kiosk::InputInterceptor interceptor_;
    QQmlEngine engine_;
    shell::LockWindows lockWindows_;
    kiosk::KioskModeController* desktopLock_ = nullptr;
    const core::StudentLaunchOptions options_;
    DetachOnExit detach_;
    core::StudentNode node_;
    shell::KioskViewModel kioskModel_;
    // The in-app log also goes to standard output, as in headless runs: a terminal or a session log
    // sees what the window shows.
    LinePrinter printer_;
    util::ScopedConnection logConnection_;
    shell::StudentWindowModel windowModel_;
    QQmlComponent windowComponent_;
    std::unique_ptr<QQuickWindow> mainWindow_;
    shell::TrayMenu::State shownTrayState_;
    shell::TrayMenu tray_;
    // SIGINT and SIGTERM end the process cleanly; the session sends SIGTERM at log-out.
    boost::asio::signal_set signals_;
    util::ScopedConnection newDevicesConnection_;
    int exitSignal_ = 0;
};

} // namespace tevorin::app
