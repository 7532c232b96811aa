#pragma once
// "Include folder in sync" / "Exclude folder from sync": asks the agent to
// include or exclude a path below a synced folder; a failure shows "Include
// in sync failed: <reason>" (or the exclude form). Reports finished on
// success. GUI thread.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuHelperAction.h"

class ContextMenuActionExcludeIncludeSync : public ContextMenuHelperAction {
    Q_OBJECT
public:
    ContextMenuActionExcludeIncludeSync(bool include, serviceControler* controller,
                                        NotificationManager* notificationManager, QWidget* parentWidget);

    void execute(FileStatus* status, DataSet params) override;
    bool isShown(FileStatus* status, DataSet params) override;
    bool isEnabled(FileStatus*, DataSet) override { return true; }
    void retranslate() override;

    void makeRequest() override;
    void doAfterCommandFinshedOk(QString text) override;
    void commandFinshed() override;

public slots:
    void includeInSyncResponse(DataSet res);

private:
    bool include;
};
