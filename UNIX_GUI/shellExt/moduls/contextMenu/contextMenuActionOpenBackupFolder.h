#pragma once
// "Open backup folder": opens the path's copy on the backup share (smb://),
// falling back to this device's folder, then to the share. Not in the
// menu's list. Reports finished on every remove-from-backup answer. GUI
// thread.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuAction.h"

class contextMenuActionOpenBackupFolder : public ContextMenuAction {
    Q_OBJECT
public:
    explicit contextMenuActionOpenBackupFolder(serviceControler* controller);
    ~contextMenuActionOpenBackupFolder() override;

    void execute(FileStatus* status, DataSet params) override;
    bool isShown(FileStatus* status, DataSet params) override;
    bool isEnabled(FileStatus*, DataSet) override { return true; }
    void retranslate() override;

public slots:
    void removeFromBackupResponse(DataSet res);
};
