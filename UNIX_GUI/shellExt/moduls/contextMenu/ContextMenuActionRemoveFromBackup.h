#pragma once
// "Remove from backup": excludes the path from the local backup selection.
// Answers are handled as Add to backup handles its own. GUI thread.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuAction.h"

class ContextMenuActionRemoveFromBackup : public ContextMenuAction {
    Q_OBJECT
public:
    explicit ContextMenuActionRemoveFromBackup(serviceControler* controller);
    ~ContextMenuActionRemoveFromBackup() override;

    void execute(FileStatus* status, DataSet params) override;
    bool isShown(FileStatus* status, DataSet params) override;
    bool isEnabled(FileStatus*, DataSet) override { return true; }
    void retranslate() override;

public slots:
    void removeFromBackupResponse(DataSet res);

private:
    int m_pending = 0;
};
