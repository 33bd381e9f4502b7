// The desktop student: the Qt application whose event loop is the core's main thread, with the lock
// windows, the input grab, the main window, the tray and the quit guard's dialogs.
#include "app/StudentApp.hpp"

#include "app/BuildInfo.hpp"
#include "app/LinePrinter.hpp"

#include "kiosk/InputInterceptor.hpp"
#include "kiosk/KioskModeController.hpp"
#include "platform_linux/LogindShutdownWatcher.hpp"
#include "platform_linux/SystemdLoginItem.hpp"
#include "platform_linux/X11InputGrab.hpp"
#include "platform_linux/X11ServerEscapeKeys.hpp"
#include "platform_linux/X11WindowGuard.hpp"
#include "shell/BroadcastVideoSurface.hpp"
#include "shell/KioskViewModel.hpp"
#include "shell/LockWindows.hpp"
#include "shell/QmlTypes.hpp"
#include "shell/QtMainExecutor.hpp"
#include "shell/ShellDialogs.hpp"
#include "shell/StudentWindowModel.hpp"
#include "shell/TrayMenu.hpp"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSocketNotifier>

#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <future>

namespace tevorin::app {

namespace {

// The lock takes keyboard and pointer only in an X11 session; Wayland refuses the grab.
bool canGrabInput(const platform::linux_impl::X11InputGrab& grab) {
    return grab.fileDescriptor() >= 0 && QGuiApplication::platformName() == QLatin1String("xcb") &&
           qEnvironmentVariable("XDG_SESSION_TYPE") != QLatin1String("wayland");
}

} // namespace

int StudentApp::runDesktop(std::ostream& out) {
    int argc = 1;
    char name[] = "tevorin-student";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tevorin"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tevorin 學生端"));
    // Closing the main window only hides it; the student keeps running in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    shell::registerQmlTypes();

    auto mainExecutor = std::make_shared<shell::QtMainExecutor>(&application);
    Services services;
    shell::ShellQuitPrompter prompter;

    platform::linux_impl::X11InputGrab grab;
    std::unique_ptr<QSocketNotifier> grabNotifier;
    if (grab.fileDescriptor() >= 0) {
        grabNotifier = std::make_unique<QSocketNotifier>(grab.fileDescriptor(), QSocketNotifier::Read);
        QObject::connect(grabNotifier.get(), &QSocketNotifier::activated, [&grab] { grab.processEvents(); });
        // Replies read while grabbing can leave events queued in the client without the descriptor
        // becoming readable again.
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                         [&grab] { grab.processEvents(); });
    }
    kiosk::InputInterceptor interceptor(grab, services.timers, mainExecutor);
    // The X server's own escape keys (VT switching, the zap key): the lock turns them off before it
    // takes the grab and back on when it lets go.
    auto escapeKeys = std::make_shared<platform::linux_impl::X11ServerEscapeKeys>();

    // The lock windows' guard puts them back from the X server's own events, on the main thread.
    platform::linux_impl::X11WindowGuard windowGuard;
    std::unique_ptr<QSocketNotifier> guardNotifier;
    if (windowGuard.fileDescriptor() >= 0) {
        guardNotifier = std::make_unique<QSocketNotifier>(windowGuard.fileDescriptor(), QSocketNotifier::Read);
        QObject::connect(guardNotifier.get(), &QSocketNotifier::activated,
                         [&windowGuard] { windowGuard.processEvents(); });
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                         [&windowGuard] { windowGuard.processEvents(); });
    }

    QQmlEngine engine;
    shell::LockWindows lockWindows(engine);
    lockWindows.setGuard(&windowGuard);
    kiosk::KioskModeController* desktopLock = nullptr;
    std::shared_ptr<kiosk::BroadcastFrameSink> frames;

    auto options = core::StudentLaunchOptions::fromCommandLine(arguments_);
    const auto launchPort = options.port;
    auto node = std::make_unique<core::StudentNode>(nodeInputs(
        std::move(options), services, mainExecutor,
        [&](const core::StudentNode::KioskParts& parts) {
            frames = parts.frames;
            auto& keepAlive = parts.keepAlive;
            auto controller = std::make_unique<kiosk::KioskModeController>(kiosk::KioskModeController::Dependencies{
                parts.config, interceptor, lockWindows, [&keepAlive] { keepAlive.engage(); },
                [&keepAlive] { keepAlive.release(); }, parts.frames, services.timers, mainExecutor, parts.worker,
                [] { shell::showInputPermissionAlert(); }, escapeKeys});
            desktopLock = controller.get();
            return controller;
        },
        prompter, [] { return false; }, [] { QCoreApplication::quit(); }));

    shell::KioskViewModel kioskModel(node->kiosk(), desktopLock, frames);
    // The in-app log also goes to standard output, as in headless runs: a terminal or a session log
    // sees what the window shows.
    LinePrinter printer(out);
    util::ScopedConnection logConnection =
        node->log().onAppend.connect([&printer](const std::string& line) { printer.print(line); });
    lockWindows.setModel(&kioskModel);

    // The quit the window's Ctrl+Q and the tray ask for: only what the quit guard allows.
    auto requestQuit = [&node] {
        auto& config = node->kioskConfig();
        auto worker = node->worker();
        const auto verify = [&config, worker](const std::string& password) {
            return shell::waitForWorker(worker, [&config, password] { return config.verify(password); });
        };
        if (!node->quitGuard().shouldAllowQuit(kiosk::quit_texts::kAppName, config.hasAdminPassword(), verify,
                                               kiosk::quit_texts::kNotConfiguredHint))
            return;
        node->quitGuard().authorizeQuit();
        QCoreApplication::quit();
    };

    platform::linux_impl::SystemdLoginItem loginItem;
    auto windowModel = std::make_unique<shell::StudentWindowModel>(
        shell::StudentWindowModel::Dependencies{.links = node->links(),
                                                .relay = node->relay(),
                                                .media = node->media(),
                                                .updates = node->updates(),
                                                .log = node->log(),
                                                .kiosk = kioskModel,
                                                .config = node->kioskConfig(),
                                                .auth = node->auth(),
                                                .preferences = node->preferences(),
                                                .loginItem = loginItem,
                                                .main = mainExecutor,
                                                .worker = node->worker(),
                                                .version = QString::fromUtf8(build::version),
                                                .canBlockInput = [&grab] { return canGrabInput(grab); }});
    QObject::connect(windowModel.get(), &shell::StudentWindowModel::quitRequested, requestQuit);

    QQmlComponent windowComponent(&engine, QUrl(QStringLiteral("qrc:/tevorin/qml/MainWindow.qml")));
    std::unique_ptr<QQuickWindow> mainWindow(qobject_cast<QQuickWindow*>(
        windowComponent.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(windowModel.get())},
                                                     {QStringLiteral("kiosk"), QVariant::fromValue(&kioskModel)}})));
    if (!mainWindow) qWarning("main window: %s", qPrintable(windowComponent.errorString()));
    const auto showMainWindow = [&mainWindow] {
        if (!mainWindow) return;
        mainWindow->show();
        mainWindow->raise();
        mainWindow->requestActivate();
    };
    auto tray = std::make_unique<shell::TrayMenu>(
        [&node, shown = shell::TrayMenu::State{}]() mutable -> const shell::TrayMenu::State* {
            if (!node) return nullptr;
            const auto& links = node->links().status();
            const auto& relay = node->relay().status();
            shown = {.isLocked = links.isLocked,
                     .isRelayMode = relay.isRelayMode,
                     .hasUpstreamConnection = relay.hasUpstreamConnection,
                     .relayDownstreamCount = relay.relayDownstreamCount,
                     .connectionCount = links.connectionCount};
            return &shown;
        },
        shell::TrayMenu::Actions{
            showMainWindow,
            [&] {
                windowModel->requestAdvancedTab();
                showMainWindow();
            },
            [&node] { node->links().setRelayMode(!node->relay().status().isRelayMode, std::nullopt); }, requestQuit});
    tray->show();
    showMainWindow();

    // SIGINT and SIGTERM end the process cleanly; the session sends SIGTERM at log-out.
    int exitSignal = 0;
    boost::asio::signal_set signals(services.runtime.context(), SIGINT, SIGTERM);
    signals.async_wait([&, mainExecutor](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        mainExecutor->post([&, signal] {
            exitSignal = signal;
            node->quitGuard().authorizeQuit();
            QCoreApplication::quit();
        });
    });

    // A run that ended while locked left the escape keys off: they come back first, on the same
    // serial worker as every later change, so the changes keep their order.
    const auto worker = node->worker();
    worker->post([escapeKeys] { escapeKeys->restore(); });
    // A keyboard plugged in while locked brings the server's default keymap, escape keys included.
    util::ScopedConnection newDevicesConnection = grab.onDevicesAdded.connect([escapeKeys, worker, &node] {
        if (node && node->kiosk().isLocked()) worker->post([escapeKeys] { escapeKeys->disable(); });
    });

    // A shutdown, restart or log-out is never held up by the quit password.
    auto& quitGuard = node->quitGuard();
    auto shutdownWatcher = std::make_shared<platform::linux_impl::LogindShutdownWatcher>(
        mainExecutor, [&quitGuard] { quitGuard.authorizeQuit(); });
    worker->post([shutdownWatcher] { shutdownWatcher->start(); });

    logStart(*node, launchPort);
    mainExecutor->post([&] {
        node->start();
        desktopLock->restoreLockIfNeeded();
    });
    QApplication::exec();

    logEnd(exitSignal);
    signals.cancel();
    interceptor.uninstall();
    lockWindows.hide();
    // The lock views go now, while the model they show still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The window and its model follow the node; they go first.
    tray.reset();
    mainWindow.reset();
    windowModel.reset();
    newDevicesConnection.disconnect();
    // The user's keys must work again after we are gone; the worker is waited for, within bounds.
    auto restored = std::make_shared<std::promise<void>>();
    auto restoredFuture = restored->get_future();
    worker->post([escapeKeys, restored] {
        escapeKeys->restore();
        restored->set_value();
    });
    restoredFuture.wait_for(std::chrono::seconds(6));
    shutdownWatcher.reset();
    logConnection.disconnect();
    node.reset();
    mainExecutor->detach();
    return 0;
}

} // namespace tevorin::app
