#pragma once
// The base of "backup-suspend" and "backup-unsuspend": sends the suspend
// flag, then reads the agent's status report twice, a second apart, and
// tells the suspend state the second read shows.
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
