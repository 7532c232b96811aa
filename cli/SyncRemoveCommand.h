#pragma once
// "sync-remove -f PATH": takes a local folder out of cloud sync.
#include "cli/CLICommand.h"

#include <QString>

class SyncRemoveCommand : public CLICommand {
public:
    SyncRemoveCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return "/config/cloudsync"; }
    int resultHandler(BackupConn& conn) override;
    int validateArgs(int argc, char** argv) override;

protected:
    int execFailed(BackupConn& conn, const std::string& answer) override;

private:
    arg_file* mFolderArg;
    QString mFolder;  // canonical, once accepted
};
