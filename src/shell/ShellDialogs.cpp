/*
 * Builds the quit guard's three prompts as stack-allocated modal dialogs, whose exec() blocks the
 * caller until they are dismissed. It also builds a single non-modal alert about input blocking,
 * which lives on the heap and deletes itself when closed. waitForWorker lets a modal flow wait on
 * the worker without freezing the GUI.
 */
#include "shell/ShellDialogs.hpp"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace tevorin::shell {

namespace qt = kiosk::quit_texts;

void ShellQuitPrompter::showCannotQuit(const std::string& hint) {
    // The message in the box itself too: without a window manager there is no title bar.
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(qt::kCannotQuitTitle),
                    QString::fromUtf8(qt::kCannotQuitTitle));
    box.setObjectName(QStringLiteral("cannotQuitAlert"));
    box.setInformativeText(QString::fromStdString(hint));
    box.addButton(QString::fromUtf8(qt::kOKButton), QMessageBox::AcceptRole);
    box.exec();
}

std::optional<std::string> ShellQuitPrompter::askQuitPassword(const std::string& appName) {
    // Widgets added through the layout become children of this stack dialog and are freed with it,
    // after field->text() has been read below.
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("quitPasswordPrompt"));
    dialog.setWindowTitle(QString::fromUtf8(qt::kPasswordRequiredTitle));
    auto* layout = new QVBoxLayout(&dialog);
    auto* title = new QLabel(QStringLiteral("<b>%1</b>").arg(QString::fromUtf8(qt::kPasswordRequiredTitle)));
    layout->addWidget(title);
    layout->addWidget(new QLabel(QString::fromStdString(qt::passwordPromptText(appName))));
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("quitPasswordField"));
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(QString::fromUtf8(qt::kPasswordPlaceholder));
    field->setFixedWidth(240);
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox;
    QPushButton* quit = buttons->addButton(QString::fromUtf8(qt::kQuitButton), QDialogButtonBox::AcceptRole);
    buttons->addButton(QString::fromUtf8(qt::kCancelButton), QDialogButtonBox::RejectRole);
    // The quit button is the default, so Enter in the password field accepts the dialog.
    quit->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    field->setFocus();
    // Cancel, Escape or closing the dialog yields no value; accepting with an empty field returns
    // an empty string.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return field->text().toStdString();
}

void ShellQuitPrompter::showWrongPassword() {
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(qt::kWrongPasswordTitle),
                    QString::fromUtf8(qt::kWrongPasswordTitle));
    box.setInformativeText(QString::fromUtf8(qt::kWrongPasswordText));
    box.addButton(QString::fromUtf8(qt::kOKButton), QMessageBox::AcceptRole);
    box.exec();
}

void showInputPermissionAlert(const std::string& reason) {
    // The static QPointer becomes null once the box deletes itself on close, so the next call
    // builds a fresh box instead of raising a dangling one.
    static QPointer<QMessageBox> open;
    if (open) {
        open->raise();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(input_permission_texts::kTitle),
                                QString::fromUtf8(input_permission_texts::kTitle));
    box->setObjectName(QStringLiteral("inputPermissionAlert"));
    // Where the session says why (GNOME's lock extension missing, another Wayland desktop), that
    // comes first.
    const QString text = QString::fromUtf8(input_permission_texts::kText);
    // With a reason, the box shows the reason, a blank line and then the general text; without
    // one, only the general text.
    box->setInformativeText(reason.empty() ? text : QString::fromStdString(reason) + QStringLiteral("\n\n") + text);
    box->addButton(QString::fromUtf8(input_permission_texts::kLaterButton), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    open = box;
    box->show();
}

bool waitForWorker(const platform::ExecutorPtr& worker, std::function<bool()> work) {
    struct Outcome {
        bool done = false; // GUI thread only
        bool result = false;
    };
    auto outcome = std::make_shared<Outcome>();
    // Both lambdas share `outcome`, so it stays alive until the waiting frame and the last of them
    // are done with it.
    worker->post([outcome, work = std::move(work)] {
        const bool result = work();
        // The application object outlives every modal flow; the answer is read on its thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [outcome, result] {
                outcome->result = result;
                outcome->done = true;
            },
            Qt::QueuedConnection);
    });
    QEventLoop loop;
    // Each pass blocks until some event arrives and dispatches it, so timers, signals and other
    // queued work keep running re-entrantly while this call waits; the loop ends once the queued
    // answer has set `done`.
    while (!outcome->done)
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    return outcome->result;
}

} // namespace tevorin::shell
