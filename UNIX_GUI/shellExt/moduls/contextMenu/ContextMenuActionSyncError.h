#pragma once
// "Sync error" with its reason: shown, never enabled, for a path that failed
// to sync. GUI thread.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuAction.h"

class ContextMenuActionSyncError : public ContextMenuAction {
    Q_OBJECT
public:
    explicit ContextMenuActionSyncError(serviceControler* controller);

    void execute(FileStatus*, DataSet) override {}
    bool isShown(FileStatus* status, DataSet params) override;
    bool isEnabled(FileStatus*, DataSet) override { return false; }
    void retranslate() override;
};
