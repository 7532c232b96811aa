#pragma once
// "sync-add -f PATH [--rename NAME] [--merge] [--caching]": puts a local
// folder into two-way sync with the portal.
#include "cli/CLICommand.h"

#include <QString>

class SyncAddCommand : public CLICommand {
public:
    SyncAddCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return "/config/cloudsync"; }
    int resultHandler(BackupConn& conn) override;

protected:
    int execFailed(BackupConn& conn, const std::string& answer) override;
    int validateArgs(int argc, char** argv) override;

private:
    arg_file* mFolderArg;
    arg_str* mRename;
    arg_lit* mMerge;
    arg_lit* mCaching;
    QString mFolder;  // canonical, once accepted
};
