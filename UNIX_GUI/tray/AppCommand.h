#pragma once
// zovra-tray's shell-command mode: "SHELLEXTCMD <number> [<argument>]"
// runs one command (view online 4, share 5, start or stop syncing 6/7, copy
// link 10, include or exclude 11/12, versions 13, a folder not synced here
// 16, the settings or restore window 32) and ends when the command ends. A missing number ends at once with exit code 1; an
// unknown one is logged and ends likewise. GUI thread.
#include "UNIX_GUI/tray/AppGeneral.h"

#include <QString>

#include <memory>

class WYXCommand;

class AppCommand : public AppGeneral {
    Q_OBJECT
public:
    AppCommand(int& argc, char** argv);
    ~AppCommand() override;

    bool doBeforeExec() override;

    const WYXCommand* command() const { return m_command.get(); }

private:
    QString m_argument;
    int m_commandNumber = 0;
    std::unique_ptr<WYXCommand> m_command;
};
