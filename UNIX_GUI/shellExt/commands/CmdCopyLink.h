#pragma once
// Shell command 10: the agent's "copyLink" page in the command's web
// dialog gets a public link for the path; the link goes to the clipboard,
// and the notification names the file or folder. GUI thread.
#include "UNIX_GUI/shellExt/commands/WYXCommand.h"

class CmdCopyLink : public WYXCommand {
    Q_OBJECT
public:
    explicit CmdCopyLink(QString path);

    void makeRequest() override;
    void close(CloseReason reason, QString text) override;
    bool getSuccessNotificationId(NotificationDispatcher::NotificationId& id) override;
    QString getResourceName() override { return m_resourceName; }
    void setResourceName();

private:
    QString m_resourceName;
};
