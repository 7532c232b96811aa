#pragma once
// The switch of the whole cloud-sync feature: sets "/config/cloudsync/mode"
// and shows the mode the agent answers. Its help names only the first word.
#include "cli/CLICommand.h"

class SyncModeCommand : public CLICommand {
public:
    std::string getFormatXML() override;
    std::string getPath() override { return "/config/cloudsync/mode"; }
    int resultHandler(BackupConn& conn) override;
    int exec() override { return CLICommand::exec(eAAPISet); }
    void printShortHelpStr(FILE* out) override;
    void printLongHelpStr(FILE* out) override;

protected:
    SyncModeCommand(bool suspend, const char* words, const char* shortHelp, const char* longHelp);

private:
    bool mSuspend;
    const char* mShortHelp;
    const char* mLongHelp;
};
