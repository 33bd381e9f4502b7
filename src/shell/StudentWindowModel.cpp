/*
 * Backs the student window's QML with live status from the link, relay, media and update sources,
 * a mirror of the in-app log, and the security tab's actions passed on to SecuritySettings.
 * Getters read the current state on demand, and every source's change signal becomes one
 * stateChanged so that QML rereads them. Slow work goes through onWorker, whose results arrive on
 * the main executor unless the destructor has closed the guard. Busy flags drop a second request
 * of the same kind while one is running.
 */
#include "shell/StudentWindowModel.hpp"

#include "core/PinSecurityNotice.hpp"
#include "multicast/MulticastReceiver.hpp"
#include "platform/GuardedWork.hpp"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>

#include <algorithm>

namespace tevorin::shell {

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool containsAny(const QString& line, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return line.contains(QString::fromUtf8(word)); });
}

} // namespace

StudentWindowModel::StudentWindowModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)), security_(deps_.security, deps_.main, deps_.worker) {
    for (const auto& line : deps_.log.lines())
        logLines_.append(fromUtf8(line));
    refreshSecurity();
    // The group is read on the worker, so the input field stays empty until that read returns; the
    // security flags and the login item are read here on the calling thread.
    security_.readMulticastGroup([this](std::string group) { setMulticastGroupInput(fromUtf8(group)); });
    loginItemEnabled_ = deps_.loginItem.isEnabled();
    if (auto* updates = deps_.updates.checker()) {
        // Without a preferred channel, updateChannel_ stays an empty string, the same value
        // setUpdateChannel leaves for any unknown name.
        if (auto channel = updates->preferredChannel())
            updateChannel_ = *channel == core::UpdateChecker::Channel::stable ? "stable" : "preview";
    }
    // Every status source maps to the same stateChanged signal; the connection handles are kept in
    // connections_ alongside the model.
    connections_.emplace_back(
        deps_.links.onStatusChanged.connect([this](const core::LinkStatus&) { Q_EMIT stateChanged(); }));
    connections_.emplace_back(
        deps_.relay.onStatusChanged.connect([this](const core::RelayStatus&) { Q_EMIT stateChanged(); }));
    connections_.emplace_back(
        deps_.media.onStatusChanged.connect([this](const core::MediaStatus&) { Q_EMIT stateChanged(); }));
    connections_.emplace_back(
        deps_.updates.onStatusChanged.connect([this](const core::UpdateStatus&) { Q_EMIT stateChanged(); }));
    connections_.emplace_back(deps_.log.onAppend.connect([this](const std::string& line) {
        logLines_.append(fromUtf8(line));
        // Keeps only the newest kMaxLines lines, so at kMaxLines plus one the oldest is dropped.
        // Appending also clears the copied mark, because the clipboard no longer holds the whole
        // log.
        while (static_cast<std::size_t>(logLines_.size()) > core::InAppLog::kMaxLines)
            logLines_.removeFirst();
        copiedLog_ = false;
        Q_EMIT logChanged();
    }));
    connect(&deps_.kiosk, &KioskViewModel::broadcastFrameChanged, this, &StudentWindowModel::broadcastFrameChanged);
}

StudentWindowModel::~StudentWindowModel() {
    guard_->close();
}

template <class Result>
void StudentWindowModel::onWorker(std::function<Result()> work, std::function<void(Result)> then) {
    // Under the guard: the work may reach what the model's owner keeps alive only as long as the model.
    platform::runGuarded(guard_, *deps_.worker, deps_.main, std::move(work), std::move(then));
}

QString StudentWindowModel::deviceName() const {
    return fromUtf8(links().deviceName);
}

int StudentWindowModel::connectionCount() const {
    // In relay mode the count is the upstream link alone, 1 or 0; otherwise it is the link count.
    if (relay().isRelayMode) return relay().hasUpstreamConnection ? 1 : 0;
    return links().connectionCount;
}

QString StudentWindowModel::wiFiName() const {
    return fromUtf8(links().currentWiFiName);
}

QString StudentWindowModel::localIP() const {
    return fromUtf8(links().localIP);
}

// Builds a display name by dropping control, format, line-separator and paragraph-separator
// characters without counting them, keeping at most kMaxShownNameLength of the rest. A name with
// exactly that many visible characters is shown whole; a name with one more shows the first
// kMaxShownNameLength followed by an ellipsis.
QString StudentWindowModel::shownName(const std::string& name) {
    // Past what a cut name can show nothing is decoded: a name may be as long as a message.
    constexpr std::size_t kMaxReadBytes = 1024;
    static_assert(kMaxReadBytes >= 4 * (kMaxShownNameLength + 1));
    QString shown;
    int length = 0;
    for (const char32_t c : fromUtf8(name.substr(0, kMaxReadBytes)).toUcs4()) {
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format: // direction overrides could make a name read as another
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            continue;
        default:
            break;
        }
        if (length == kMaxShownNameLength) return shown + QStringLiteral("…");
        shown.append(QString::fromUcs4(&c, 1));
        ++length;
    }
    return shown;
}

QString StudentWindowModel::upstreamName() const {
    return shownName(relay().upstreamTeacherName.value_or(""));
}

QStringList StudentWindowModel::relayDownstreamNames() const {
    QStringList names;
    for (const auto& name : relay().relayDownstreamNames) {
        if (names.size() == kMaxListedDownstreamNames) break;
        names.append(shownName(name));
    }
    return names;
}

int StudentWindowModel::relayUnlistedDownstreamCount() const {
    // The total is the larger of the names received and the reported count, minus those listed.
    // For example, 5 names, a count of 12 and a cap of 3 give 12 − 3 = 9; listed never exceeds the
    // name count, so the result is never negative.
    const auto listed = std::min<std::size_t>(relay().relayDownstreamNames.size(), kMaxListedDownstreamNames);
    return static_cast<int>(std::max<std::size_t>(relay().relayDownstreamNames.size(), relay().relayDownstreamCount) -
                            listed);
}

bool StudentWindowModel::updateDownloadable() const {
    const auto& s = updates();
    // Downloadable only when the update URL is a web URL of its own, not the release page again.
    return s.updateAvailable && s.updateURL != s.updatePageURL && core::UpdateChecker::isWebURL(s.updateURL);
}

bool StudentWindowModel::updateHasReleasePage() const {
    return updates().updateAvailable && core::UpdateChecker::isWebURL(updates().updatePageURL);
}

QString StudentWindowModel::pinSecurityNotice() const {
    return QString::fromUtf8(core::kPinSecurityNotice.data(), static_cast<qsizetype>(core::kPinSecurityNotice.size()));
}

QString StudentWindowModel::hostName() const {
    return QSysInfo::machineHostName();
}

QColor StudentWindowModel::logColor(const QString& line) {
    const auto& theme = TevorinTheme::palette();
    // The word groups are tried in order and the first match wins, so a line holding words from
    // the first and second groups gets the red colour; a line matching none gets the secondary
    // text colour.
    if (containsAny(line, {"失敗", "錯誤", "中斷"})) return theme.studioRedSoft;
    if (containsAny(line, {"已連線", "握手", "成功"})) return theme.studioGreen;
    if (containsAny(line, {"廣播", "指令", "鎖定"})) return theme.logInfo;
    return theme.studioTextSecondary;
}

// Reads the stores directly on the calling thread and emits nothing; each caller emits
// securityChanged afterwards.
void StudentWindowModel::refreshSecurity() {
    hasAdminPassword_ = deps_.security.config.hasAdminPassword();
    hasClassroomPIN_ = deps_.security.auth.classroomPIN().has_value();
    tlsEnabled_ = deps_.security.auth.isTLSEnabled();
}

void StudentWindowModel::saveAdminPassword(const QString& current, const QString& next, const QString& confirmation) {
    // A save already running swallows the click. When the form check fails, the outcome callback
    // runs before saveAdminPassword returns, so the flag is cleared again and securityChanged
    // fires twice within this call.
    if (passwordSaving_) return;
    passwordSaving_ = true;
    Q_EMIT securityChanged();
    security_.saveAdminPassword(current.toStdString(), next.toStdString(), confirmation.toStdString(),
                                [this](const SecuritySettings::Outcome& outcome) {
                                    passwordSaving_ = false;
                                    passwordSaved_ = outcome.succeeded;
                                    passwordMessage_ = fromUtf8(outcome.text);
                                    refreshSecurity();
                                    Q_EMIT securityChanged();
                                    Q_EMIT passwordSaveFinished(outcome.succeeded);
                                });
}

void StudentWindowModel::applyClassroomPIN(const QString& input) {
    security_.applyPIN(input.toStdString(), [this](const SecuritySettings::Outcome& outcome) {
        // The status text is shown whether or not the change succeeded, and the flags are reread
        // so they match what the stores now hold.
        networkSecurityStatus_ = fromUtf8(outcome.text);
        refreshSecurity();
        Q_EMIT securityChanged();
    });
}

void StudentWindowModel::clearClassroomPIN() {
    security_.clearPIN([this](const SecuritySettings::Outcome& outcome) {
        networkSecurityStatus_ = fromUtf8(outcome.text);
        refreshSecurity();
        Q_EMIT securityChanged();
    });
}

void StudentWindowModel::setTLSEnabled(bool enabled) {
    security_.setTLSEnabled(enabled, [this](const SecuritySettings::Outcome& outcome) {
        networkSecurityStatus_ = fromUtf8(outcome.text);
        refreshSecurity();
        Q_EMIT securityChanged();
    });
}

void StudentWindowModel::setMulticastGroupInput(const QString& input) {
    if (input == multicastGroupInput_) return;
    multicastGroupInput_ = input;
    Q_EMIT multicastGroupInputChanged();
}

void StudentWindowModel::showMulticastOutcome(const SecuritySettings::Outcome& outcome) {
    multicastSucceeded_ = outcome.succeeded;
    multicastStatus_ = fromUtf8(outcome.text);
    Q_EMIT securityChanged();
}

void StudentWindowModel::applyMulticastGroup(const QString& input) {
    security_.applyMulticastGroup(input.toStdString(),
                                  [this](const SecuritySettings::Outcome& outcome) { showMulticastOutcome(outcome); });
}

void StudentWindowModel::resetMulticastGroup() {
    security_.resetMulticastGroup([this](const SecuritySettings::Outcome& outcome) {
        // The field goes back to the default group only when removing the setting worked.
        if (outcome.succeeded) setMulticastGroupInput(QString::fromUtf8(multicast::kDefaultMulticastGroup));
        showMulticastOutcome(outcome);
    });
}

void StudentWindowModel::setUpdateChannel(const QString& channel) {
    auto* updates = deps_.updates.checker();
    // Nothing is written when there is no update checker or the channel is already the shown one.
    // Any name other than the two known ones clears the preference.
    if (!updates || channel == updateChannel_) return;
    std::optional<core::UpdateChecker::Channel> chosen;
    if (channel == "stable") chosen = core::UpdateChecker::Channel::stable;
    if (channel == "preview") chosen = core::UpdateChecker::Channel::preview;
    updateChannel_ = chosen ? channel : QString();
    // The shown choice changes before the worker writes it, and the write's result is ignored.
    Q_EMIT stateChanged();
    // The preference file is written on the worker.
    onWorker<bool>(
        [updates, chosen] {
            updates->setPreferredChannel(chosen);
            return true;
        },
        [](bool) {});
}

void StudentWindowModel::setLoginItemEnabled(bool enabled) {
    // Toggles are dropped while a change is running.
    if (loginItemBusy_) return;
    loginItemBusy_ = true;
    struct Result {
        bool enabled = false;
        std::optional<std::string> error;
    };
    auto& item = deps_.loginItem;
    onWorker<Result>(
        [&item, enabled] {
            Result result;
            if (enabled) {
                result.error = item.enable();
            } else {
                item.disable();
            }
            // The state is reread after the change, so the toggle shows what the platform reports
            // even when enabling failed.
            result.enabled = item.isEnabled();
            return result;
        },
        [this](Result result) {
            loginItemBusy_ = false;
            loginItemEnabled_ = result.enabled;
            autoStartError_ = result.error ? window_texts::kLoginItemFailedPrefix + fromUtf8(*result.error) : QString();
            Q_EMIT loginItemChanged();
        });
}

void StudentWindowModel::copyLog() {
    QGuiApplication::clipboard()->setText(logLines_.join(QLatin1Char('\n')));
    copiedLog_ = true;
    Q_EMIT logChanged();
}

void StudentWindowModel::clearLog() {
    deps_.log.clear();
    logLines_.clear();
    copiedLog_ = false;
    Q_EMIT logChanged();
}

void StudentWindowModel::exportLog() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Falls back to the home folder when no documents folder is known or it does not exist.
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    // The dialog has no parent, deletes itself on close, and open() returns at once; the chosen
    // folder reaches exportLogTo through fileSelected.
    auto* dialog = new QFileDialog(nullptr, QString(), folder);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, &StudentWindowModel::exportLogTo);
    dialog->open();
}

void StudentWindowModel::exportLogTo(const QString& folder) {
    const QString path = QDir(folder).filePath(QString::fromUtf8(window_texts::kDiagnosticsFileName));
    // The log is copied on this thread before the worker runs, so later appends or a clear do not
    // change what is written; a non-empty export ends with a newline.
    QByteArray content = logLines_.join(QLatin1Char('\n')).toUtf8();
    if (!content.isEmpty()) content.append('\n');
    onWorker<QString>(
        [path, content] {
            QSaveFile file(path);
            // QSaveFile writes to a temporary file and replaces the target only on commit, so a
            // failed or short write leaves any existing file at that path untouched.
            if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit())
                return QString::fromUtf8(window_texts::kExported) + path;
            return QString::fromUtf8(window_texts::kExportFailedPrefix) + file.errorString();
        },
        [this](QString status) {
            exportStatus_ = std::move(status);
            Q_EMIT logChanged();
        });
}

void StudentWindowModel::requestAdvancedTab() {
    advancedTabRequested_ = true;
    Q_EMIT advancedTabRequestedChanged();
}

bool StudentWindowModel::takeAdvancedTabRequest() {
    if (!advancedTabRequested_) return false;
    advancedTabRequested_ = false;
    Q_EMIT advancedTabRequestedChanged();
    return true;
}

} // namespace tevorin::shell
