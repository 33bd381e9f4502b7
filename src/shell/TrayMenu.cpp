/*
 * Builds the tray icon and its menu, and refills the menu each time it is about to open, so its
 * texts follow the node's state at that moment. menuTexts turns a State into eight texts in the
 * order of Entry. rebuild pairs each text with its entry by index, disables the two status lines
 * and connects the rest to the matching Actions callback. The icon is made lazily in show(),
 * taking the desktop's "computer" icon when there is one and otherwise a drawn one.
 */
#include "shell/TrayMenu.hpp"

#include "shell/TevorinTheme.hpp"

#include <QAction>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace tevorin::shell {

namespace {

// Positions in menuTexts' list: rebuild casts each index to an Entry, so this order must match the
// order of the texts.
enum Entry { kStatus, kLock, kRelayToggle, kSeparator1, kShowWindow, kAdvanced, kSeparator2, kQuit };

// A monitor drawn in the theme's colours, for desktops whose icon theme has no "computer".
QIcon drawnIcon() {
    // On a 32×32 canvas the screen is a 26×17 rounded box at (3,5), ending at y 22. A 5-pixel neck
    // joins it to a 12-pixel foot at y 27, and a red dot of radius 3.5 sits at the screen's centre
    // (16, 13.5).
    QPixmap pixmap(32, 32);
    // Cleared first, because a new QPixmap's content is undefined and the area around the drawing
    // must show the tray behind it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto& theme = TevorinTheme::palette();
    painter.setPen(QPen(theme.studioTextPrimary, 2));
    painter.setBrush(theme.dark);
    painter.drawRoundedRect(QRectF(3, 5, 26, 17), 3, 3);
    painter.drawLine(QPointF(16, 22), QPointF(16, 27));
    painter.drawLine(QPointF(10, 27), QPointF(22, 27));
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme.studioRed);
    painter.drawEllipse(QPointF(16, 13.5), 3.5, 3.5);
    return QIcon(pixmap);
}

} // namespace

TrayMenu::TrayMenu(StateSource state, Actions actions, QObject* parent)
    : QObject(parent), state_(std::move(state)), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
    // aboutToShow fires before each opening, so the entries read the state then rather than when
    // the menu was first built.
    connect(menu_.get(), &QMenu::aboutToShow, this, &TrayMenu::rebuild);
    rebuild();
}

TrayMenu::~TrayMenu() = default;

void TrayMenu::show() {
    // The icon is created on the first call only; later calls show it again. The menu stays owned
    // by menu_, and the icon only points to it.
    if (!icon_) {
        icon_ = std::make_unique<QSystemTrayIcon>(QIcon::fromTheme(QStringLiteral("computer"), drawnIcon()));
        icon_->setToolTip(QStringLiteral("Tevorin"));
        icon_->setContextMenu(menu_.get());
        connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // A plain click opens the window; the context menu serves the other activations.
            if (reason == QSystemTrayIcon::Trigger && actions_.showWindow) actions_.showWindow();
        });
    }
    icon_->show();
}

// Relay mode takes priority over the teacher count. For example, relay mode with no upstream and 3
// downstream gives "● 中繼模式：上行 待命 · 下游 3 台", while a connectionCount of 0 outside relay mode gives
// the waiting line.
QStringList TrayMenu::menuTexts(const State& state) {
    QString status;
    if (state.isRelayMode) {
        status = QStringLiteral("● 中繼模式：上行 ") +
                 (state.hasUpstreamConnection ? QStringLiteral("已連線") : QStringLiteral("待命")) +
                 QStringLiteral(" · 下游 ") + QString::number(state.relayDownstreamCount) + QStringLiteral(" 台");
    } else if (state.connectionCount > 0) {
        status = QStringLiteral("● ") + QString::number(state.connectionCount) + QStringLiteral(" 位教師已連線");
    } else {
        status = QStringLiteral("○ 等待教師連線…");
    }
    // Eight texts, one per Entry. The two empty strings are the separators that rebuild turns into
    // menu separators.
    return {status,
            state.isLocked ? QStringLiteral("屏幕已鎖定") : QStringLiteral("屏幕未鎖定"),
            state.isRelayMode ? QStringLiteral("關閉中繼節點模式") : QStringLiteral("啟用中繼節點模式"),
            QString(),
            QStringLiteral("開啟主視窗"),
            QStringLiteral("進階設定"),
            QString(),
            QStringLiteral("退出 Tevorin")};
}

void TrayMenu::rebuild() {
    // Cleared first so that each opening replaces the entries rather than adding to them. A null
    // state leaves the menu empty.
    menu_->clear();
    const State* state = state_ ? state_() : nullptr;
    if (state == nullptr) return;
    const QStringList texts = menuTexts(*state);
    for (qsizetype index = 0; index < texts.size(); ++index) {
        if (texts[index].isEmpty()) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(texts[index]);
        std::function<void()>* callback = nullptr;
        switch (static_cast<Entry>(index)) {
        case kStatus:
        case kLock:
            // Status lines are shown but cannot be clicked.
            action->setEnabled(false);
            break;
        case kRelayToggle:
            callback = &actions_.toggleRelay;
            break;
        case kShowWindow:
            action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
            callback = &actions_.showWindow;
            break;
        case kAdvanced:
            action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
            callback = &actions_.openAdvanced;
            break;
        case kQuit:
            action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
            callback = &actions_.quit;
            break;
        case kSeparator1:
        case kSeparator2:
            break;
        }
        // The action is connected only when its Actions member holds a function. An empty member
        // leaves the entry clickable, but clicking it does nothing. The lambda captures its own
        // copy of the function.
        if (callback != nullptr && *callback) connect(action, &QAction::triggered, this, [fn = *callback] { fn(); });
    }
}

} // namespace tevorin::shell
