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
#include "platform_linux/LogindShutdownWatcher.hpp"
#include "platform_linux/SystemdLoginItem.hpp"
#include "platform_linux/X11InputGrab.hpp"
#include "platform_linux/X11ServerEscapeKeys.hpp"
#include "platform_linux/X11WindowGuard.hpp"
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

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace tevorin::app {

class DesktopStudent {
public:
    DesktopStudent(const std::vector<std::string>& arguments, std::ostream& out);
    ~DesktopStudent();
    DesktopStudent(const DesktopStudent&) = delete;
    DesktopStudent& operator=(const DesktopStudent&) = delete;

    // Returns the process exit code.
    int run();

private:
    // Names, the tray-only life and the QML types, before anything else uses the application.
    static bool setUpApplication();
    std::unique_ptr<kiosk::KioskController> makeKiosk(const core::StudentNode::KioskParts& parts);
    QQuickWindow* makeMainWindow();
    // The quit the window's Ctrl+Q and the tray ask for: only what the quit guard allows.
    void requestQuit();
    void showMainWindow();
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
    platform::linux_impl::X11InputGrab grab_;
    std::unique_ptr<QSocketNotifier> grabNotifier_;
    kiosk::InputInterceptor interceptor_;
    // The X server's own escape keys (VT switching, the zap key): the lock turns them off before it
    // takes the grab and back on when it lets go.
    const std::shared_ptr<platform::linux_impl::X11ServerEscapeKeys> escapeKeys_;
    // The lock windows' guard puts them back from the X server's own events, on the main thread.
    platform::linux_impl::X11WindowGuard windowGuard_;
    std::unique_ptr<QSocketNotifier> guardNotifier_;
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
    platform::linux_impl::SystemdLoginItem loginItem_;
    shell::StudentWindowModel windowModel_;
    QQmlComponent windowComponent_;
    std::unique_ptr<QQuickWindow> mainWindow_;
    shell::TrayMenu::State shownTrayState_;
    shell::TrayMenu tray_;
    // SIGINT and SIGTERM end the process cleanly; the session sends SIGTERM at log-out.
    boost::asio::signal_set signals_;
    util::ScopedConnection newDevicesConnection_;
    // A shutdown, restart or log-out is never held up by the quit password.
    std::shared_ptr<platform::linux_impl::LogindShutdownWatcher> shutdownWatcher_;
    int exitSignal_ = 0;
};

} // namespace tevorin::app
