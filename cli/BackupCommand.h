#pragma once
// The base of the backup commands: the request goes to "/status/agent/",
// and after the agent accepted it the run is followed through the status
// report, polled once a second, on one progress line until it ends. The
// suspend commands instead poll twice and tell the suspend state.
#include "cli/CLICommand.h"

#include <QStringList>

class BackupCommand : public CLICommand {
public:
    std::string getPath() override { return "/status/agent/"; }
    // 0 done, 4 backups are suspended, 5 a poll failed.
    int resultHandler(BackupConn& conn) override;

protected:
    // The selection form of each kept path ("root" and the path with "\"
    // for "/"), folders and files apart, in the order given.
    static void parseFilesFolders(const QStringList& keptPaths, QStringList& files, QStringList& folders);
};
