#include "app/DesktopStudent.hpp"

#include "app/BuildInfo.hpp"
#include "platform_linux/LinuxPlatform.hpp"
#include "shell/QmlTypes.hpp"

#include <QAbstractEventDispatcher>
#include <QGuiApplication>

#include <chrono>
#include <csignal>
#include <future>

namespace tevorin::app {

namespace {

// The lock takes keyboard and pointer itself in an X11 session; on Wayland only the compositor can
// (GNOME Shell's extension), and no client's grab is ever had.
bool canGrabInput(const platform::InputGrab& grab) {
    if (grab.showsOwnUnlockPanel()) return grab.canEverGrab();
    return grab.canEverGrab() && QGuiApplication::platformName() == QLatin1String("xcb") &&
           qEnvironmentVariable("XDG_SESSION_TYPE") != QLatin1String("wayland");
}

} // namespace

bool DesktopStudent::setUpApplication() {
    QApplication::setApplicationName(QStringLiteral("Tevorin"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tevorin 學生端"));
    // Closing the main window only hides it; the student keeps running in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    shell::registerQmlTypes();
    return true;
}

DesktopStudent::DesktopStudent(const std::vector<std::string>& arguments, std::ostream& out,
                               platform::linux_impl::HandedOverSocket handedOver)
    : application_(argc_, argv_), applicationReady_(setUpApplication()),
      mainExecutor_(std::make_shared<shell::QtMainExecutor>(&application_)),
      desktop_(platform::linux_impl::makeLinuxDesktop(
          mainExecutor_, [this] { node_.quitGuard().authorizeQuit(); }, handedOver.guardSocket)),
      interceptor_(*desktop_.grab, services_.timers, mainExecutor_), lockWindows_(engine_),
      options_(StudentApp::launchOptions(arguments, std::move(handedOver))), detach_{mainExecutor_},
      node_(StudentApp::nodeInputs(
          options_, services_, mainExecutor_,
          [this](const core::StudentNode::KioskParts& parts) { return makeKiosk(parts); }, prompter_,
          [] { return false; }, [] { QCoreApplication::quit(); })),
      kioskModel_(node_.kiosk(), desktopLock_, node_.frames().shared_from_this()), printer_(out),
      logConnection_(node_.log().onAppend.connect([this](const std::string& line) { printer_.print(line); })),
      windowModel_(
          shell::StudentWindowModel::Dependencies{.links = node_.links(),
                                                  .relay = node_.relay(),
                                                  .media = node_.media(),
                                                  .updates = node_.updates(),
                                                  .log = node_.log(),
                                                  .kiosk = kioskModel_,
                                                  .security = {node_.kioskConfig(), node_.auth(), node_.preferences()},
                                                  .loginItem = *desktop_.loginItem,
                                                  .main = mainExecutor_,
                                                  .worker = node_.worker(),
                                                  .version = QString::fromUtf8(build::version),
                                                  .canBlockInput = [this] { return canGrabInput(*desktop_.grab); }}),
      windowComponent_(&engine_, QUrl(QStringLiteral("qrc:/tevorin/qml/MainWindow.qml"))),
      mainWindow_(makeMainWindow()),
      tray_([this] { return trayState(); },
            shell::TrayMenu::Actions{
                [this] { showMainWindow(); },
                [this] {
                    windowModel_.requestAdvancedTab();
                    showMainWindow();
                },
                [this] { node_.links().setRelayMode(!node_.relay().status().isRelayMode, std::nullopt); },
                [this] { requestQuit(); }}),
      signals_(services_.runtime.context(), SIGINT, SIGTERM) {
    watchDisplayEvents(desktop_.grab->fileDescriptor(), [grab = desktop_.grab.get()] { grab->processEvents(); });
    watchDisplayEvents(desktop_.windowGuard->fileDescriptor(),
                       [guard = desktop_.windowGuard.get()] { guard->processEvents(); });
    lockWindows_.setGuard(desktop_.windowGuard.get());
    lockWindows_.setModel(&kioskModel_);
    QObject::connect(&windowModel_, &shell::StudentWindowModel::quitRequested, [this] { requestQuit(); });
    tray_.show();
    showMainWindow();

    signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        mainExecutor_->post([this, signal] {
            exitSignal_ = signal;
            node_.quitGuard().authorizeQuit();
            QCoreApplication::quit();
        });
    });

    // A run that ended while locked left the escape keys off: they come back first, on the same
    // serial worker as every later change, so the changes keep their order.
    const auto worker = node_.worker();
    if (desktop_.escapeKeys) worker->post([keys = desktop_.escapeKeys] { keys->restore(); });
    // A keyboard plugged in while locked brings the server's default keymap, escape keys included.
    newDevicesConnection_ = desktop_.grab->onDevicesAdded.connect([this, worker] {
        if (node_.kiosk().isLocked() && desktop_.escapeKeys)
            worker->post([keys = desktop_.escapeKeys] { keys->disable(); });
    });
    worker->post([watcher = desktop_.shutdownWatcher] { watcher->start(); });
}

DesktopStudent::~DesktopStudent() {
    StudentApp::logEnd(exitSignal_);
    signals_.cancel();
    // A lock the compositor holds outlives this process; the next student takes it over.
    interceptor_.abandon();
    lockWindows_.hide();
    // The lock views go now, while the model they show still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    newDevicesConnection_.disconnect();
    // The user's keys must work again after we are gone; the worker is waited for, within bounds.
    auto restored = std::make_shared<std::promise<void>>();
    auto restoredFuture = restored->get_future();
    node_.worker()->post([keys = desktop_.escapeKeys, restored] {
        if (keys) keys->restore();
        restored->set_value();
    });
    restoredFuture.wait_for(std::chrono::seconds(6));
}

std::unique_ptr<kiosk::KioskController> DesktopStudent::makeKiosk(const core::StudentNode::KioskParts& parts) {
    auto& keepAlive = parts.keepAlive;
    auto controller = std::make_unique<kiosk::KioskModeController>(kiosk::KioskModeController::Dependencies{
        .config = parts.config,
        .interceptor = interceptor_,
        .surfaces = lockWindows_,
        .engageKeepAlive = [&keepAlive] { keepAlive.engage(); },
        .releaseKeepAlive = [&keepAlive] { keepAlive.release(); },
        .timers = services_.timers,
        .mainExecutor = mainExecutor_,
        .workerExecutor = parts.worker,
        .promptInputPermission =
            [](const std::string& reason) {
                shell::showInputPermissionAlert(reason.empty() ? std::string()
                                                               : kiosk::KioskModeController::refusalLine(reason));
            },
        .escapeKeys = desktop_.escapeKeys});
    desktopLock_ = controller.get();
    return controller;
}

QQuickWindow* DesktopStudent::makeMainWindow() {
    auto* window = qobject_cast<QQuickWindow*>(
        windowComponent_.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&windowModel_)},
                                                      {QStringLiteral("kiosk"), QVariant::fromValue(&kioskModel_)}}));
    if (!window) qWarning("main window: %s", qPrintable(windowComponent_.errorString()));
    return window;
}

void DesktopStudent::requestQuit() {
    auto& config = node_.kioskConfig();
    auto worker = node_.worker();
    const auto verify = [&config, worker](const std::string& password) {
        // A match also tells the guard, if one serves us, not to start this process again.
        return shell::waitForWorker(worker,
                                    [&config, password] { return config.verify(password) && config.authorizeQuit(); });
    };
    if (!node_.quitGuard().shouldAllowQuit(kiosk::quit_texts::kAppName, config.hasAdminPassword(), verify,
                                           kiosk::quit_texts::kNotConfiguredHint))
        return;
    node_.quitGuard().authorizeQuit();
    QCoreApplication::quit();
}

void DesktopStudent::watchDisplayEvents(int descriptor, std::function<void()> processEvents) {
    if (descriptor < 0) return;
    auto& notifier =
        displayNotifiers_.emplace_back(std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read));
    // The notifier is the context of both: they end with it, before the grab and the guard go.
    QObject::connect(notifier.get(), &QSocketNotifier::activated, processEvents);
    // Replies read while grabbing can leave events queued in the client without the descriptor
    // becoming readable again.
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, notifier.get(),
                     processEvents);
}

void DesktopStudent::showOnRequest() {
    mainExecutor_->post([this] {
        node_.log().append(kShowRequestedLine);
        showMainWindow();
    });
}

void DesktopStudent::showMainWindow() {
    if (!mainWindow_) return;
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->requestActivate();
}

const shell::TrayMenu::State* DesktopStudent::trayState() {
    const auto& links = node_.links().status();
    const auto& relay = node_.relay().status();
    shownTrayState_ = {.isLocked = links.isLocked,
                       .isRelayMode = relay.isRelayMode,
                       .hasUpstreamConnection = relay.hasUpstreamConnection,
                       .relayDownstreamCount = relay.relayDownstreamCount,
                       .connectionCount = links.connectionCount};
    return &shownTrayState_;
}

int DesktopStudent::run() {
    StudentApp::logStart(node_, options_.port);
    mainExecutor_->post([this] {
        node_.start();
        desktopLock_->restoreLockIfNeeded();
    });
    QApplication::exec();
    return 0;
}

} // namespace tevorin::app
