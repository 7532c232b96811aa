#pragma once
// "sync-stop --name NAME": stops syncing a cloud folder this computer
// syncs, chosen from the agent's list as sync-start chooses.
#include "cli/CLICommand.h"
#include "db/DataSet.h"

class SyncStopCommand : public CLICommand {
public:
    SyncStopCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return "/config/cloudsync"; }
    int resultHandler(BackupConn& conn) override;
    int validateArgs(int argc, char** argv) override;

private:
    arg_str* mName;
    DataSet mChosen;
};
