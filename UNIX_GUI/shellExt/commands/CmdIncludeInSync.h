#pragma once
// Shell commands 11 and 12: include a path below a synced folder in sync,
// or exclude it. GUI thread.
#include "UNIX_GUI/shellExt/commands/WYXCommand.h"

class CmdIncludeInSync : public WYXCommand {
    Q_OBJECT
public:
    CmdIncludeInSync(bool include, QString path);

    void makeRequest() override;
    bool getSuccessNotificationId(NotificationDispatcher::NotificationId& id) override;
    void doAfterCommandFinshedOk() override;

public slots:
    void includeInSyncResponse(DataSet res);

private:
    bool m_include;
};
