#pragma once
// "Sync this folder": starts this program in shell-command mode (command 6)
// for the folder; reports finished when that child ends or is replaced.
// GUI thread.
#include "UNIX_GUI/shellExt/ExecShellComand.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuAction.h"

class ContextMenuActionSyncFolder : public ContextMenuAction {
    Q_OBJECT
public:
    static constexpr int kCommand = 6;

    explicit ContextMenuActionSyncFolder(serviceControler* controller);

    void execute(FileStatus* status, DataSet params) override;
    bool isShown(FileStatus* status, DataSet params) override;
    bool isEnabled(FileStatus*, DataSet) override { return true; }
    void retranslate() override;

    ExecShellComand& starter() { return shellCommand; }

public slots:
    void customActionsAfterEnd();

private:
    ExecShellComand shellCommand;
};
