/*
 * Takes a command from its session to the end of the process. getSessionResponse readies the web
 * dialog, calls the concrete makeRequest and then shows the progress notification if there is one.
 * Answers come back to the subclass's slots, which can judge them with takeUrl or closeByAnswer
 * and end the command through close. There the reason decides between a success popup, a warning
 * box and a plain quit.
 */
#include "UNIX_GUI/shellExt/commands/WYXCommand.h"

#include "UNIX_GUI/windows/WebBrowser.h"

#include <QCoreApplication>
#include <QMessageBox>

WYXCommand::WYXCommand(QString path)
    : m_controller(true, false),
      m_host(std::make_unique<QWidget>()),
      m_dialog(std::make_unique<WYXCmdDialog>(this, m_host.get())),
      m_path(std::move(path)),
      m_notifications(&m_controller, nullptr),
      m_locale(&m_controller) {
    connect(&m_controller, &serviceControler::getSessionResponseSignal, this, &WYXCommand::getSessionResponse);
    connect(&m_notifications, &NotificationManager::popupClosed, this, &WYXCommand::onPopupClosed);
    m_notifications.setArgument(m_path);
    m_locale.init();
}

WYXCommand::~WYXCommand() {
    // The dialog goes before its host widget.
    m_dialog.reset();
}

void WYXCommand::runCmd() {}

void WYXCommand::waitForUserResponse() { m_notifications.closePopup(); }

void WYXCommand::updateArguments(QString argument) { m_notifications.setArgument(argument); }

void WYXCommand::getSessionResponse(bool success) {
    if (!success) {
        // A failure as the very first answer is told to the user; a later one just ends the
        // process.
        if (m_firstSessionAnswer) {
            m_firstSessionAnswer = false;
            close(CloseReasonError, "Agent service might be down");
            return;
        }
        QCoreApplication::quit();
        return;
    }
    m_firstSessionAnswer = false;
    m_locale.updateLanguage();
    // The dialog needs its title, session id and port before makeRequest, which may load a page at
    // once.
    m_dialog->setDialogTitle(m_title);
    m_dialog->setSessionId(m_controller.guiSession);
    m_dialog->setPort(m_controller.getParam("httpSrvPort", false));
    makeRequest();
    NotificationDispatcher::NotificationId id;
    if (getProgressNotificationId(id)) m_notifications.processNotification(id, false);
}

void WYXCommand::close(CloseReason reason, QString text) {
    // From here on a session answer can no longer repeat the request, or quit the process while a
    // popup or the warning box is still up.
    disconnect(&m_controller, &serviceControler::getSessionResponseSignal, this, &WYXCommand::getSessionResponse);
    switch (reason) {
    case CloseReasonOk: {
        doAfterCommandFinshedOk();
        NotificationDispatcher::NotificationId id;
        if (getSuccessNotificationId(id)) {
            m_notifications.processNotification(id, false);
            // Set after the notification is started, so a popup closed during that call does not
            // end the process. The return leaves the event loop running until onPopupClosed quits.
            m_quitOnPopupClosed = true;
            return;
        }
        QCoreApplication::quit();
        return;
    }
    case CloseReasonError: {
        // The path is filled in only where the text has a place for it: "Cannot sync %1" with path
        // /a/b and text "busy" gives "Cannot sync /a/b: busy".
        QString message = m_failureText.contains("%1") ? m_failureText.arg(m_path) : m_failureText;
        QMessageBox::warning(nullptr, m_title, message + ": " + text, QMessageBox::Ok);
        QCoreApplication::exit(kErrorExitCode);
        return;
    }
    default:
        QCoreApplication::quit();
        return;
    }
}

void WYXCommand::onPopupClosed(QString) {
    // A progress popup that closes earlier must not end a command still at work, hence the flag.
    if (m_quitOnPopupClosed) QCoreApplication::quit();
}

// The slot is named as text, so renaming one means changing its callers' strings too; the compiler
// does not notice a mismatch.
void WYXCommand::postCloudSync(const DataSet& body, const char* slot) {
    m_controller.dataRequest(RequestContainer(RequestContainer::HttpConnection, RequestContainer::PostOperation,
                                              "/config/cloudsync", body, this, slot));
}

bool WYXCommand::takeUrl(const DataSet& answer, QString& url) {
    std::string rc, text;
    if (answer != DataSet::NullDataSet) {
        try {
            answer.getOptionalStringVal("rc", rc);
            answer.getOptionalStringVal("url", text);
        } catch (const std::exception&) {
            // An exception while reading empties rc, so a malformed answer ends like a missing
            // one, with the unknown-response error.
            rc.clear();
        }
    }
    if (rc.empty()) {
        close(CloseReasonError, tr("IDS_UNKONWN_RESPONSE"));
        return false;
    }
    if (!WebBrowser::isAddressFound(QString::fromStdString(rc))) {
        close(CloseReasonError, QString::fromStdString(rc));
        return false;
    }
    // A successful rc without a url still gives true, with url empty.
    url = QString::fromStdString(text);
    return true;
}

void WYXCommand::closeByAnswer(const DataSet& answer) {
    // An answer without a class, or a null one, is no "ErrorReport" and falls through to ok.
    if (answer != DataSet::NullDataSet && answer.getClass() && QString::fromUtf8(answer.getClass()) == "ErrorReport") {
        std::string msg;
        answer.getOptionalStringVal("msg", msg);
        close(CloseReasonError, QString::fromStdString(msg));
        return;
    }
    close(CloseReasonOk, QString());
}
