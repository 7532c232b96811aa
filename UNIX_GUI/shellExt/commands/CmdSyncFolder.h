#pragma once
// Shell commands 6 and 7: start syncing a folder (the agent's
// "addToCloudSync" page in the command's web dialog decides how), or stop
// syncing one: inside the caching sync root after a question, and with an
// alert offering to try again while files in it are in use. GUI thread.
#include "UNIX_GUI/shellExt/commands/WYXCommand.h"
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"

class CmdSyncFolder : public WYXCommand {
    Q_OBJECT
public:
    CmdSyncFolder(bool start, QString path);

    void makeRequest() override;
    bool permiteCachingDialog();
    void sendStopSyncingRequest();
    bool getProgressNotificationId(NotificationDispatcher::NotificationId& id) override;
    bool getSuccessNotificationId(NotificationDispatcher::NotificationId& id) override;
    void doAfterCommandFinshedOk() override;

public slots:
    void removeFromCloudSyncResponse(ResponseContainer response, RequestContainer request);
    void syncFolderResponse(DataSet res);

private:
    bool m_start;
};
