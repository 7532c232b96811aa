#pragma once
// The base of the backup commands: the request goes to "/status/agent/",
// and only while the device is signed in (also with "--background"); once
// the agent accepted it, "--background" ends the command with one line, and
// otherwise the command waits for what it asked for (follow).
#include "cli/CLICommand.h"
#include "db/DataSet.h"

class BackupCommand : public CLICommand {
public:
    std::string getPath() override { return "/status/agent/"; }
    // Reads the agent's status report and refuses while signed out.
    int exec() override;
    int resultHandler(BackupConn& conn) override;

protected:
    // Sends the request once the device was found signed in, with the
    // status report that showed it.
    virtual int execSignedIn(const DataSet& report);
    // Waits for the outcome of the accepted request and tells it; the
    // result code.
    virtual int follow(BackupConn& conn) = 0;
    // The command word as typed, which the messages repeat.
    std::string typedWord() const { return mCmdName->sval[0]; }
};
