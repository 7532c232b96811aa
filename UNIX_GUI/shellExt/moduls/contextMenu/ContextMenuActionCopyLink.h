#pragma once
// "Copy link...": starts this program in shell-command mode (command 10)
// for the path; the child puts the public link on the clipboard. GUI
// thread.
#include "UNIX_GUI/shellExt/ExecShellComand.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuAction.h"

class ContextMenuActionCopyLink : public ContextMenuAction {
    Q_OBJECT
public:
    static constexpr int kCommand = 10;

    explicit ContextMenuActionCopyLink(serviceControler* controller);

    void execute(FileStatus* status, DataSet params) override;
    bool isShown(FileStatus* status, DataSet params) override;
    bool isEnabled(FileStatus*, DataSet) override { return true; }
    void retranslate() override;

    ExecShellComand& starter() { return shellCommand; }

private:
    ExecShellComand shellCommand;
};
