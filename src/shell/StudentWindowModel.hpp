#pragma once
// What the main window shows and every control it offers. It follows the statuses the link hub,
// the relay controller, the media router and the update controller publish, and the in-app log, through their events;
// every change goes through the component that owns the setting, and whatever blocks (hashing, preference writes, the
// login entry, the log export) runs on the node's worker with its outcome posted back. Thread-safety: GUI thread only.
#include "core/InAppLog.hpp"
#include "core/LinkHub.hpp"
#include "core/MediaRouter.hpp"
#include "core/RelayModeController.hpp"
#include "core/UpdateController.hpp"
#include "kiosk/KioskConfig.hpp"
#include "platform/LoginItem.hpp"
#include "platform/PreferenceStore.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "shell/KioskViewModel.hpp"
#include "shell/SecuritySettings.hpp"
#include "shell/TevorinTheme.hpp"
#include "util/LifetimeGuard.hpp"
#include "util/Signal.hpp"

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace tevorin::shell {

namespace window_texts {
inline constexpr const char* kLoginItemFailedPrefix = "自動啟動設定失敗：";
inline constexpr const char* kDiagnosticsFileName = "tevorin-student-diag.log";
inline constexpr const char* kExported = "✓ 已匯出：";
inline constexpr const char* kExportFailedPrefix = "匯出失敗：";
} // namespace window_texts

class StudentWindowModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY stateChanged)
    Q_PROPERTY(int connectionCount READ connectionCount NOTIFY stateChanged)
    Q_PROPERTY(bool isBroadcasting READ isBroadcasting NOTIFY stateChanged)
    Q_PROPERTY(bool isLocked READ isLocked NOTIFY stateChanged)
    Q_PROPERTY(bool hasBroadcastFrame READ hasBroadcastFrame NOTIFY broadcastFrameChanged)
    Q_PROPERTY(QString wiFiName READ wiFiName NOTIFY stateChanged)
    Q_PROPERTY(QString localIP READ localIP NOTIFY stateChanged)
    Q_PROPERTY(int listeningPort READ listeningPort NOTIFY stateChanged)
    Q_PROPERTY(bool isRelayMode READ isRelayMode NOTIFY stateChanged)
    Q_PROPERTY(bool isRelayDualDisplay READ isRelayDualDisplay NOTIFY stateChanged)
    Q_PROPERTY(int relayDownstreamCount READ relayDownstreamCount NOTIFY stateChanged)
    Q_PROPERTY(bool hasUpstreamConnection READ hasUpstreamConnection NOTIFY stateChanged)
    Q_PROPERTY(QString upstreamName READ upstreamName NOTIFY stateChanged)
    Q_PROPERTY(QStringList relayDownstreamNames READ relayDownstreamNames NOTIFY stateChanged)
    Q_PROPERTY(int relayUnlistedDownstreamCount READ relayUnlistedDownstreamCount NOTIFY stateChanged)
    Q_PROPERTY(double relayForwardedVideoCount READ relayForwardedVideoCount NOTIFY stateChanged)
    Q_PROPERTY(double relayForwardedAudioCount READ relayForwardedAudioCount NOTIFY stateChanged)
    Q_PROPERTY(int relayCachedIDRCount READ relayCachedIDRCount NOTIFY stateChanged)
    Q_PROPERTY(bool isSecondaryStreamTier READ isSecondaryStreamTier NOTIFY stateChanged)
    Q_PROPERTY(bool isReceivingAudio READ isReceivingAudio NOTIFY stateChanged)
    Q_PROPERTY(double audioOutputLevel READ audioOutputLevel NOTIFY stateChanged)
    Q_PROPERTY(double audioPacketsReceived READ audioPacketsReceived NOTIFY stateChanged)
    Q_PROPERTY(QStringList logLines READ logLines NOTIFY logChanged)
    Q_PROPERTY(bool copiedLog READ copiedLog NOTIFY logChanged)
    Q_PROPERTY(QString exportStatus READ exportStatus NOTIFY logChanged)
    Q_PROPERTY(bool hasAdminPassword READ hasAdminPassword NOTIFY securityChanged)
    Q_PROPERTY(bool isPasswordSaving READ isPasswordSaving NOTIFY securityChanged)
    Q_PROPERTY(bool passwordSaved READ passwordSaved NOTIFY securityChanged)
    Q_PROPERTY(QString passwordMessage READ passwordMessage NOTIFY securityChanged)
    Q_PROPERTY(bool hasClassroomPIN READ hasClassroomPIN NOTIFY securityChanged)
    Q_PROPERTY(bool tlsEnabled READ tlsEnabled NOTIFY securityChanged)
    Q_PROPERTY(QString networkSecurityStatus READ networkSecurityStatus NOTIFY securityChanged)
    Q_PROPERTY(QString pinSecurityNotice READ pinSecurityNotice CONSTANT)
    Q_PROPERTY(QString multicastGroupInput READ multicastGroupInput WRITE setMulticastGroupInput NOTIFY
                   multicastGroupInputChanged)
    Q_PROPERTY(QString multicastStatus READ multicastStatus NOTIFY securityChanged)
    Q_PROPERTY(bool multicastSucceeded READ multicastSucceeded NOTIFY securityChanged)
    Q_PROPERTY(bool loginItemEnabled READ loginItemEnabled NOTIFY loginItemChanged)
    Q_PROPERTY(QString autoStartError READ autoStartError NOTIFY loginItemChanged)
    Q_PROPERTY(QString hostName READ hostName CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    // The root guard keeps this student running: the login item has nothing to do.
    Q_PROPERTY(bool guarded READ guarded CONSTANT)
    // Installed by the package manager (or run from a build): no update replaces it in place.
    Q_PROPERTY(bool updatesFromPackageManager READ updatesFromPackageManager CONSTANT)
    Q_PROPERTY(bool canBlockInput READ canBlockInput NOTIFY stateChanged)
    Q_PROPERTY(bool advancedTabRequested READ advancedTabRequested NOTIFY advancedTabRequestedChanged)
    Q_PROPERTY(bool hasUpdateFeed READ hasUpdateFeed CONSTANT)
    Q_PROPERTY(QString updateChannel READ updateChannel NOTIFY stateChanged)
    Q_PROPERTY(bool isCheckingUpdate READ isCheckingUpdate NOTIFY stateChanged)
    Q_PROPERTY(QString updateStatusText READ updateStatusText NOTIFY stateChanged)
    Q_PROPERTY(bool isDownloadingUpdate READ isDownloadingUpdate NOTIFY stateChanged)
    Q_PROPERTY(double updateDownloadProgress READ updateDownloadProgress NOTIFY stateChanged)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY stateChanged)
    Q_PROPERTY(bool updateReady READ updateReady NOTIFY stateChanged)
    Q_PROPERTY(bool updateDownloadable READ updateDownloadable NOTIFY stateChanged)
    Q_PROPERTY(bool updateHasReleasePage READ updateHasReleasePage NOTIFY stateChanged)

public:
    struct Dependencies {
        core::LinkHub& links;
        core::RelayModeController& relay;
        core::MediaRouter& media;
        core::UpdateController& updates;
        core::InAppLog& log;
        KioskViewModel& kiosk;
        // The admin password, the classroom PIN, TLS and the multicast group.
        SecuritySettings::Stores security;
        platform::LoginItem& loginItem;
        platform::ExecutorPtr main;
        platform::ExecutorPtr worker;
        QString version;
        // Whether this session lets the lock take the keyboard and pointer (an X11 session).
        std::function<bool()> canBlockInput;
    };

    explicit StudentWindowModel(Dependencies dependencies, QObject* parent = nullptr);
    ~StudentWindowModel() override;

    QString deviceName() const;
    // While relaying, the one teacher (or relay) upstream.
    int connectionCount() const;
    bool isBroadcasting() const { return media().isBroadcasting; }
    bool isLocked() const { return links().isLocked; }
    bool hasBroadcastFrame() const { return deps_.kiosk.hasBroadcastFrame(); }
    QString wiFiName() const;
    QString localIP() const;
    int listeningPort() const { return links().listeningPort; }
    bool isRelayMode() const { return relay().isRelayMode; }
    bool isRelayDualDisplay() const { return relay().isRelayDualDisplay; }
    int relayDownstreamCount() const { return relay().relayDownstreamCount; }
    bool hasUpstreamConnection() const { return relay().hasUpstreamConnection; }
    QString upstreamName() const;
    // The first kMaxListedDownstreamNames names, each as shownName makes it.
    QStringList relayDownstreamNames() const;
    int relayUnlistedDownstreamCount() const;
    double relayForwardedVideoCount() const { return static_cast<double>(relay().relayForwardedVideoCount); }
    double relayForwardedAudioCount() const { return static_cast<double>(relay().relayForwardedAudioCount); }
    int relayCachedIDRCount() const { return relay().relayCachedIDRCount; }
    bool isSecondaryStreamTier() const { return media().activeStreamTier == protocol::StreamTier::secondary; }
    // The relay card's toggles; the published state comes back through stateChanged.
    Q_INVOKABLE void setRelayMode(bool enabled) { deps_.links.setRelayMode(enabled, isRelayDualDisplay()); }
    Q_INVOKABLE void setRelayDualDisplay(bool enabled) { deps_.links.setRelayDualDisplay(enabled); }
    // A name another node sent, made fit for one line of the window: control, separator and
    // direction-changing characters go, and past kMaxShownNameLength characters it is cut with "…".
    static QString shownName(const std::string& name);
    static constexpr int kMaxShownNameLength = 32;
    static constexpr int kMaxListedDownstreamNames = 24;
    bool isReceivingAudio() const { return media().isReceivingAudio; }
    double audioOutputLevel() const { return media().audioOutputLevel; }
    // A double reaches QML without overflowing where an int would.
    double audioPacketsReceived() const { return static_cast<double>(media().audioPacketsReceived); }
    const QStringList& logLines() const { return logLines_; }
    bool copiedLog() const { return copiedLog_; }
    const QString& exportStatus() const { return exportStatus_; }
    bool hasAdminPassword() const { return hasAdminPassword_; }
    bool isPasswordSaving() const { return passwordSaving_; }
    bool passwordSaved() const { return passwordSaved_; }
    const QString& passwordMessage() const { return passwordMessage_; }
    bool hasClassroomPIN() const { return hasClassroomPIN_; }
    bool tlsEnabled() const { return tlsEnabled_; }
    const QString& networkSecurityStatus() const { return networkSecurityStatus_; }
    QString pinSecurityNotice() const;
    // The group field: the configured group once the worker has read it, then what the user types.
    const QString& multicastGroupInput() const { return multicastGroupInput_; }
    void setMulticastGroupInput(const QString& input);
    const QString& multicastStatus() const { return multicastStatus_; }
    bool multicastSucceeded() const { return multicastSucceeded_; }
    bool loginItemEnabled() const { return loginItemEnabled_; }
    const QString& autoStartError() const { return autoStartError_; }
    QString hostName() const;
    const QString& version() const { return deps_.version; }
    bool guarded() const { return deps_.security.config.isGuarded(); }
    bool updatesFromPackageManager() const { return !deps_.updates.canApplyInPlace(); }
    bool canBlockInput() const { return deps_.canBlockInput && deps_.canBlockInput(); }
    bool advancedTabRequested() const { return advancedTabRequested_; }
    bool hasUpdateFeed() const { return deps_.updates.checker() != nullptr; }
    // "stable", "preview", or empty when the channel follows the build.
    const QString& updateChannel() const { return updateChannel_; }
    bool isCheckingUpdate() const { return updates().isCheckingUpdate; }
    QString updateStatusText() const { return QString::fromStdString(updates().updateCheckStatusText); }
    bool isDownloadingUpdate() const { return updates().isDownloadingUpdate; }
    double updateDownloadProgress() const { return updates().updateDownloadProgress; }
    bool updateAvailable() const { return updates().updateAvailable; }
    bool updateReady() const { return updates().stagedUpdateAppURL.has_value(); }
    // The newer release has a file of its own for this build (else its address is the page).
    bool updateDownloadable() const;
    bool updateHasReleasePage() const;
    Q_INVOKABLE void setUpdateChannel(const QString& channel);
    Q_INVOKABLE void downloadUpdateManually() { deps_.updates.downloadUpdateManually(); }
    Q_INVOKABLE void openReleasePage() { deps_.updates.openUpdateReleasePage(); }
    Q_INVOKABLE void checkForUpdates() { deps_.updates.checkForUpdatesManually(); }
    Q_INVOKABLE void startUpdate() { deps_.updates.startInPlaceUpdate(); }
    Q_INVOKABLE void restartToUpdate() { deps_.updates.restartAndApplyUpdate(); }

    // First match wins: failures red, successes green, broadcasts/commands/lock blue, else grey.
    static QColor logColor(const QString& line);
    Q_INVOKABLE QColor colorOfLogLine(const QString& line) const { return logColor(line); }

    // The outcome arrives through passwordMessage; a save already running ignores the call.
    Q_INVOKABLE void saveAdminPassword(const QString& current, const QString& next, const QString& confirmation);
    Q_INVOKABLE void applyClassroomPIN(const QString& input);
    Q_INVOKABLE void clearClassroomPIN();
    Q_INVOKABLE void setTLSEnabled(bool enabled);
    Q_INVOKABLE void applyMulticastGroup(const QString& input);
    // On success the field shows the default group again.
    Q_INVOKABLE void resetMulticastGroup();
    Q_INVOKABLE void setLoginItemEnabled(bool enabled);
    Q_INVOKABLE void copyLog();
    Q_INVOKABLE void clearLog();
    // Asks for a folder (the Documents folder, else home, is offered) and writes the log there.
    Q_INVOKABLE void exportLog();
    // Writes the log into `folder` on the worker.
    void exportLogTo(const QString& folder);
    Q_INVOKABLE void requestQuit() { Q_EMIT quitRequested(); }
    // The tray's "advanced settings": the window shows the security tab once.
    Q_INVOKABLE void requestAdvancedTab();
    // True once per request; the window then selects the security tab.
    Q_INVOKABLE bool takeAdvancedTabRequest();

Q_SIGNALS:
    void stateChanged();
    void broadcastFrameChanged();
    void logChanged();
    void securityChanged();
    void multicastGroupInputChanged();
    void loginItemChanged();
    void advancedTabRequestedChanged();
    void passwordSaveFinished(bool saved);
    void quitRequested();

private:
    const core::LinkStatus& links() const { return deps_.links.status(); }
    const core::RelayStatus& relay() const { return deps_.relay.status(); }
    const core::MediaStatus& media() const { return deps_.media.status(); }
    const core::UpdateStatus& updates() const { return deps_.updates.status(); }
    void refreshSecurity();
    void showMulticastOutcome(const SecuritySettings::Outcome& outcome);
    // Runs `work` on the worker and `then` with its result here, unless this model is gone.
    template <class Result> void onWorker(std::function<Result()> work, std::function<void(Result)> then);

    Dependencies deps_;
    SecuritySettings security_;
    QStringList logLines_;
    bool copiedLog_ = false;
    QString exportStatus_;
    bool hasAdminPassword_ = false;
    bool passwordSaving_ = false;
    bool passwordSaved_ = false;
    QString passwordMessage_;
    bool hasClassroomPIN_ = false;
    bool tlsEnabled_ = false;
    QString networkSecurityStatus_;
    QString multicastGroupInput_;
    QString multicastStatus_;
    bool multicastSucceeded_ = false;
    bool loginItemEnabled_ = false;
    bool loginItemBusy_ = false;
    QString autoStartError_;
    bool advancedTabRequested_ = false;
    QString updateChannel_;
    const std::shared_ptr<util::LifetimeGuard> guard_ = std::make_shared<util::LifetimeGuard>();
    std::vector<util::ScopedConnection> connections_;
};

} // namespace tevorin::shell
