#pragma once
// The base of "backup-suspend" and "backup-unsuspend": sends the suspend
// flag, then reads the agent's status report until it shows the change or
// the second the agent may take has passed, and tells the state it shows.
#include "cli/BackupCommand.h"

class BackupSuspendSwitch : public BackupCommand {
public:
    std::string getFormatXML() override;

protected:
    BackupSuspendSwitch(bool suspend, const char* commandWord, const char* glossary);
    int follow(BackupConn& conn) override;

private:
    bool mSuspend;
};
