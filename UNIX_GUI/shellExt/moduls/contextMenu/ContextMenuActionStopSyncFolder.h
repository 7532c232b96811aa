#pragma once
// "Stop syncing this folder": asks the agent to remove a synced root folder
// from sync and shows "Stopped syncing" once it did. A null answer, an
// "ErrorReport" or a result other than "OK" fails with its text. Reports
// finished on success. GUI thread.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuHelperAction.h"

class ContextMenuActionStopSyncFolder : public ContextMenuHelperAction {
    Q_OBJECT
public:
    ContextMenuActionStopSyncFolder(serviceControler* controller, NotificationManager* notificationManager,
                                    QWidget* parentWidget);
    ~ContextMenuActionStopSyncFolder() override;

    void execute(FileStatus* status, DataSet params) override;
    bool isShown(FileStatus* status, DataSet params) override;
    bool isEnabled(FileStatus*, DataSet) override { return true; }
    void retranslate() override;

    void makeRequest() override;
    void doAfterCommandFinshedOk(QString text) override;
    void commandFinshed() override;

public slots:
    void syncFolderResponse(DataSet res);

private:
    // Answers count only while this action's request is out.
    bool m_waiting = false;
};
