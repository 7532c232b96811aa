#pragma once
// "Add to backup": adds the path to the local backup selection, as a folder
// or a file by what it is now. Every answer to an add reports finished; a
// failure answer to this action's own request shows its message first.
// GUI thread.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuAction.h"

class ContextMenuActionAddToBackup : public ContextMenuAction {
    Q_OBJECT
public:
    explicit ContextMenuActionAddToBackup(serviceControler* controller);
    ~ContextMenuActionAddToBackup() override;

    void execute(FileStatus* status, DataSet params) override;
    bool isShown(FileStatus* status, DataSet params) override;
    bool isEnabled(FileStatus*, DataSet) override { return true; }
    void retranslate() override;

public slots:
    void addToBackupResponse(DataSet res);

private:
    int m_pending = 0;
};
