/*
 * Leaves the work of getting the link to a page in the dialog; when the command is closed with
 * success, the close text is the link and goes to the clipboard.
 */
#include "UNIX_GUI/shellExt/commands/CmdCopyLink.h"

#include "UNIX_GUI/shellExt/commands/ClipboardSink.h"

#include <QDir>

CmdCopyLink::CmdCopyLink(QString path) : WYXCommand(std::move(path)) {
    m_title = tr("IDS_COMMAND_COPY_LINK");
    m_failureText = tr("IDS_FAILED_COPY_LINK");
    setResourceName();
}

void CmdCopyLink::setResourceName() {
    // "/home/u/a.txt" gives "a.txt", the name the notification shows.
    const QStringList parts = m_path.split(QDir::separator());
    m_resourceName = parts.isEmpty() ? m_path : parts.last();
}

void CmdCopyLink::makeRequest() { m_dialog->loadPageCopyLink(); }

void CmdCopyLink::close(CloseReason reason, QString text) {
    if (reason == CloseReasonOk) {
        // Clipboard and notification argument are set before the base class takes over the close.
        ClipboardSink::copy(text);
        updateArguments(m_resourceName);
    }
    WYXCommand::close(reason, text);
}

bool CmdCopyLink::getSuccessNotificationId(NotificationDispatcher::NotificationId& id) {
    id = NotificationDispatcher::notifyLinkCopied;
    return true;
}
